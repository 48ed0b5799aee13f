"""The status sentences, read from ``tavrin_messages.def``: the table the C side compiles in;
and a status as the tool writes it in a line."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Mapping, NamedTuple

FILE_NAME = "tavrin_messages.def"


class Message(NamedTuple):
    """One line of the table: the status code's name in ``tavrin.h`` and its sentence."""

    name: str
    text: str


# String literals are kept and comments blanked out in one pass, so that "//" inside a
# sentence (tcp://HOST) is not taken for a comment.
_TOKENS = re.compile(r'"(?:\\.|[^"\\\n])*"|/\*.*?\*/|//[^\n]*', re.S)
_STRINGS = r'((?:"(?:\\.|[^"\\\n])*"\s*)+)'
_ENTRY = re.compile(
    r"TAVRIN_MESSAGE\s*\(\s*([-+]?\d+)\s*,\s*" + _STRINGS + r",\s*" + _STRINGS + r"\)")
_LITERAL = re.compile(r'"((?:\\.|[^"\\\n])*)"')
_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "?": "?"}


def _unquote(literals: str) -> str:
    """Joins adjacent C string literals and resolves their simple escapes."""

    def escape(match: re.Match[str]) -> str:
        char = match.group(1)
        if char not in _ESCAPES:
            raise ValueError(f"unsupported escape \\{char} in {FILE_NAME}")
        return _ESCAPES[char]

    return "".join(re.sub(r"\\(.)", escape, part) for part in _LITERAL.findall(literals))


def parse(text: str) -> dict[int, Message]:
    """Parses the content of ``tavrin_messages.def`` into a code -> message table.

    Raises ValueError on a repeated code or a file without any entry.
    """
    code_only = _TOKENS.sub(lambda m: m.group(0) if m.group(0).startswith('"') else " ", text)
    table: dict[int, Message] = {}
    for match in _ENTRY.finditer(code_only):
        code = int(match.group(1))
        if code in table:
            raise ValueError(f"status {code} appears twice in {FILE_NAME}")
        table[code] = Message(_unquote(match.group(2)), _unquote(match.group(3)))
    if not table:
        raise ValueError(f"no TAVRIN_MESSAGE entry found in {FILE_NAME}")
    return table


def _candidates() -> list[Path]:
    here = Path(__file__).resolve().parent
    # Installed or staged package: the file ships inside it. A source checkout: the one the C
    # side includes, two folders up (python/tavrin -> include/).
    return [here / FILE_NAME, here.parent.parent / "include" / FILE_NAME]


def load() -> Mapping[int, Message]:
    """Reads the table from the package folder, else from the source checkout's include/."""
    for path in _candidates():
        if path.is_file():
            return parse(path.read_text(encoding="utf-8"))
    tried = ", ".join(str(p) for p in _candidates())
    raise ImportError(f"tavrin: {FILE_NAME} not found (looked at {tried})")


MESSAGES: Mapping[int, Message] = load()


def error_text(code: int) -> str:
    """"error 231 (TAVRIN_ERR_READ): The meter did not answer ..." as the tool writes it."""
    entry = MESSAGES.get(code)
    name = f" ({entry.name})" if entry else ""
    return f"error {code}{name}: {entry.text if entry else 'unknown status code.'}"


def short_status(code: int) -> str:
    """"error -109 (TAVRIN_SERIAL_IO)": a code and its name, for lines that must stay short."""
    entry = MESSAGES.get(code)
    return f"error {code} ({entry.name if entry else ''})"
