#!/usr/bin/env python3
"""The manual's pages (README.md and docs/*.md) kept true, by a plain Python script:

  runnable_lines.py run --source DIR --tool TAVRIN --sim TAVRIN_SIM --package DIR --python PY
      Every shell block marked runnable (the line `<!-- runnable -->` right before its fence) is
      typed into one bash, line by line, in a temporary folder that holds a copy of docs/; /tmp/
      in a line is that folder, so that runs side by side never meet. A line must exit 0 within
      its time-out and print what its comment `# prints: TEXT` says, if it has one; a job that a
      line starts with & must still run when the block ends, and is stopped then. A line finds
      the programs by name, as where they are installed: tavrin, tavrin-sim and python3 (the
      interpreter --python names) first on PATH, the package (--package) on PYTHONPATH. A block
      that needs a module the interpreter lacks (matplotlib, to plot) is left out, and said so.
  runnable_lines.py links --source DIR
      Every relative link leads to a file or folder of the checkout, every #anchor to a heading
      of its page (GitHub's anchors), and README.md's C example is the one of docs/c-api.md.

Exit status 0 when every line and link holds, 1 naming each one that does not.
"""

from __future__ import annotations

import argparse
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Set, Tuple

MARKER = "<!-- runnable -->"
LINE_TIMEOUT = 60
# What a line needs beyond the package, by what it runs.
NEEDS = {"python3 -m tavrin plot": "matplotlib"}
JOB_START_TIMEOUT = 10
FENCE = re.compile(r"^(```+|~~~+)(.*)$")
# A line's comment that says what it prints: its output must hold that.
PRINTS = re.compile(r"#\s*prints(?: on stderr)?:\s*(.+?)\s*$")


def pages(source: Path) -> List[Path]:
    return [source / "README.md", *sorted((source / "docs").glob("*.md"))]


# --- the pages' fenced blocks -----------------------------------------------------------------

@dataclass
class Block:
    page: Path
    info: str              # what follows the opening fence: sh, c, python, ...
    first_line: int        # the line number of its first line of text
    lines: List[str]
    marked: bool           # the line before its fence is MARKER


def blocks(page: Path) -> List[Block]:
    found: List[Block] = []
    text = page.read_text(encoding="utf-8").splitlines()
    index = 0  # of the line looked at, from 0
    while index < len(text):
        opening = FENCE.match(text[index])
        if not opening:
            index += 1
            continue
        marked = index > 0 and text[index - 1].strip() == MARKER
        fence, first, body = opening.group(1), index + 1, []
        index += 1
        while index < len(text) and not text[index].startswith(fence):
            body.append(text[index])
            index += 1
        found.append(Block(page, opening.group(2).strip(), first + 1, body, marked))
        index += 1
    return found


def commands(block: Block) -> List[Tuple[int, str]]:
    """The block's commands with their line numbers: comment and empty lines left out, a line
    ending in a backslash joined with the next."""
    result: List[Tuple[int, str]] = []
    pending: Optional[Tuple[int, str]] = None
    for offset, line in enumerate(block.lines):
        number = block.first_line + offset
        if pending is not None:
            pending = (pending[0], pending[1] + "\n" + line)
        elif line.strip() and not line.lstrip().startswith("#"):
            pending = (number, line)
        if pending is not None and not line.endswith("\\"):
            result.append(pending)
            pending = None
    if pending is not None:
        result.append(pending)
    return result


# --- running a block as a user types it -------------------------------------------------------

@dataclass
class Job:
    line: int
    pid: int


@dataclass
class Shell:
    """One bash reading the block's lines from a pipe, its output (stderr too) collected."""
    folder: Path
    env: Dict[str, str]
    token: str = field(default_factory=lambda: f"__runnable_{secrets.token_hex(8)}__")

    def __post_init__(self) -> None:
        self.process = subprocess.Popen(["bash", "--noprofile", "--norc"], cwd=self.folder,
                                        env=self.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        self.output = bytearray()
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self) -> None:
        assert self.process.stdout is not None
        while True:
            chunk = os.read(self.process.stdout.fileno(), 65536)
            with self.changed:
                if not chunk:
                    self.changed.notify_all()
                    return
                self.output += chunk
                self.changed.notify_all()

    def type_line(self, line: str, timeout: float) -> Tuple[Optional[int], int, str]:
        """Runs one line: (its exit status, or None after the time-out; the pid of the job it
        started with &, or 0; what it printed)."""
        with self.changed:
            start = len(self.output)
        assert self.process.stdin is not None
        # The line's own input is empty: the pipe is the shell's, and the next lines are on it.
        try:
            self.process.stdin.write(
                f"{{ {line}\n}} </dev/null\n"
                f"printf '\\n%s %d %d\\n' {self.token} \"$?\" \"${{!:-0}}\"\n".encode())
            self.process.stdin.flush()
        except BrokenPipeError:  # the shell has gone: the wait below finds no status
            pass
        done = re.compile(rb"\n" + self.token.encode() + rb" (\d+) (\d+)\n")
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                found = done.search(self.output, start)
                if found or self.process.poll() is not None or time.monotonic() >= deadline:
                    break
                self.changed.wait(0.1)
            text = bytes(self.output[start:found.start() if found else len(self.output)]
                         ).decode(errors="replace")
            if not found:
                return None, 0, text
            status, job = int(found.group(1)), int(found.group(2))
            self.output[found.start():found.end()] = b"\n"
        return status, job, text

    def position(self) -> int:
        with self.changed:
            return len(self.output)

    def printed_since(self, start: int) -> str:
        with self.changed:
            return self.output[start:].decode(errors="replace")

    def end(self) -> None:
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        try:  # whatever the jobs left behind
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self.reader.join(timeout=10)


def running(pid: int) -> bool:
    """Whether a job is alive: not gone, and not a zombie that its shell has yet to reap."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def wait_for_job(line: str, pid: int, folder: Path) -> None:
    """A job with --link PATH is ready once PATH is there; any other gets a moment."""
    link = re.search(r"--link\s+(\S+)", line)
    deadline = time.monotonic() + JOB_START_TIMEOUT
    if link is None:
        time.sleep(0.5)
        return
    path = Path(link.group(1))
    path = path if path.is_absolute() else folder / path
    while not os.path.lexists(path) and running(pid) and time.monotonic() < deadline:
        time.sleep(0.02)


def run_block(block: Block, where: str, env: Dict[str, str], docs: Path) -> List[str]:
    """The failures of one block, each naming its page, line and output."""
    failures: List[str] = []
    with tempfile.TemporaryDirectory(prefix="tavrin-docs-") as tmp:
        folder = Path(tmp)
        shutil.copytree(docs, folder / "docs")
        shell = Shell(folder, dict(env, HOME=str(folder)))
        jobs: List[Job] = []
        try:
            for number, line in commands(block):
                typed = line.replace("/tmp/", f"{folder}/")
                mark = shell.position()
                status, pid, printed = shell.type_line(typed, LINE_TIMEOUT)
                print(f"{where}:{number}: $ {line}\n{printed.rstrip()}".rstrip())
                if status is None:
                    failures.append(f"{where}:{number}: {line}\n  did not end within "
                                    f"{LINE_TIMEOUT} s; it printed:\n{printed}")
                    break
                if status != 0:
                    failures.append(f"{where}:{number}: {line}\n  exit {status}; it printed:\n"
                                    f"{printed}")
                    break
                said = PRINTS.search(typed)
                if said and said.group(1) not in printed:
                    failures.append(f"{where}:{number}: {line}\n  printed no "
                                    f"\"{said.group(1)}\", but:\n{printed}")
                if pid and all(job.pid != pid for job in jobs):
                    jobs.append(Job(number, pid))
                    wait_for_job(typed, pid, folder)
                    if not running(pid):
                        failures.append(f"{where}:{number}: {line}\n  the job it started "
                                        f"ended at once; it printed:\n"
                                        f"{shell.printed_since(mark)}")
                        break
            for job in jobs:
                if not running(job.pid) and not failures:
                    failures.append(f"{where}:{job.line}: the job started there ended before "
                                    f"the block did; the block printed:\n"
                                    f"{shell.printed_since(0)}")
        finally:
            shell.end()
    return failures


def programs_folder(folder: Path, args: argparse.Namespace) -> Path:
    """A folder for the front of PATH with tavrin, tavrin-sim and python3 of this build."""
    for name, target in (("tavrin", args.tool), ("tavrin-sim", args.sim),
                         ("python3", args.python)):
        (folder / name).symlink_to(Path(target).resolve())
    return folder


def missing_module(line: str, python: str) -> Optional[str]:
    for command, module in NEEDS.items():
        if command in line and subprocess.run([python, "-c", f"import {module}"],
                                              capture_output=True).returncode != 0:
            return module
    return None


def run(args: argparse.Namespace) -> int:
    source = args.source
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("TAVRIN_COM") and name != "TAVRIN_SIM"}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["PYTHONPATH"] = str(Path(args.package).resolve())
    marked = [block for page in pages(source) for block in blocks(page) if block.marked]
    failures: List[str] = []
    count = 0
    with tempfile.TemporaryDirectory(prefix="tavrin-docs-bin-") as bin_folder:
        front = programs_folder(Path(bin_folder), args)
        env["PATH"] = f"{front}{os.pathsep}{env.get('PATH', '')}"
        for block in marked:
            where = str(block.page.relative_to(source))
            if block.info.split()[:1] != ["sh"]:
                failures.append(f"{where}:{block.first_line - 1}: {MARKER} before a block that "
                                f"is not sh: {block.info!r}")
                continue
            lacking = {number: missing_module(line, args.python)
                       for number, line in commands(block)}
            if any(lacking.values()):  # the block as a whole: its lines may need each other
                for number, module in lacking.items():
                    if module:
                        print(f"{where}:{number}: its block left out: {args.python} has no "
                              f"{module}")
                continue
            count += len(commands(block))
            failures += run_block(block, where, env, source / "docs")
    if not marked:
        failures.append(f"no block of {', '.join(p.name for p in pages(source))} is marked "
                        f"{MARKER}")
    for failure in failures:
        print(f"\nFAILED {failure}")
    print(f"\n{count} lines in {len(marked)} runnable blocks" +
          (f", {len(failures)} failed" if failures else ", every one exits 0"))
    return 1 if failures else 0


# --- links and anchors ------------------------------------------------------------------------

def slug(heading: str) -> str:
    """GitHub's anchor of a heading: its text in lower case, spaces made hyphens, and every
    character but letters, digits, marks, connectors, hyphens and spaces left out."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link: its text
    text = re.sub(r"<[^>]+>", "", text).replace("`", "").replace("*", "").lower()
    kept = "".join(ch for ch in text if ch in " -" or ch.isalnum() or
                   unicodedata.category(ch)[0] == "M" or unicodedata.category(ch) == "Pc")
    return kept.replace(" ", "-")


def outside_blocks(page: Path) -> List[Tuple[int, str]]:
    """The page's lines outside fenced blocks, with their numbers."""
    result: List[Tuple[int, str]] = []
    fence: Optional[str] = None
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
        opening = FENCE.match(line)
        if fence is None and opening:
            fence = opening.group(1)
        elif fence is not None:
            if line.startswith(fence):
                fence = None
        else:
            result.append((number, line))
    return result


def anchors(page: Path) -> Set[str]:
    seen: Dict[str, int] = {}
    found: Set[str] = set()
    for _, line in outside_blocks(page):
        heading = re.match(r"^#{1,6}\s+(.*?)(?:\s+#+)?\s*$", line)
        if heading:
            base = slug(heading.group(1))
            seen[base] = seen.get(base, -1) + 1
            found.add(base if seen[base] == 0 else f"{base}-{seen[base]}")
        found.update(re.findall(r"""<a\s+(?:name|id)=["']([^"']+)["']""", line))
    return found


LINK = re.compile(r"!?\[(?:[^\]]|\][^(])*?\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s*\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$")
HTML_TARGET = re.compile(r"""<(?:a|img)\s[^>]*?(?:href|src)=["']([^"']+)["']""")


def link_targets(page: Path) -> List[Tuple[int, str]]:
    targets: List[Tuple[int, str]] = []
    for number, line in outside_blocks(page):
        # Inline code and HTML comments hold no links.
        line = re.sub(r"<!--.*?-->", "", re.sub(r"(`+).*?\1", "``", line))
        for pattern in (LINK, REFERENCE, HTML_TARGET):
            targets += [(number, target) for target in pattern.findall(line)]
    return targets


def check_link(source: Path, page: Path, target: str,
               known: Dict[Path, Set[str]]) -> Optional[str]:
    """Why a link does not resolve, or None."""
    if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*:", target) or target.startswith("//"):
        return None  # another site, mail
    path_part, _, anchor = target.partition("#")
    path = (page.parent / path_part).resolve() if path_part else page.resolve()
    if not path.is_relative_to(source.resolve()):
        return f"{target} leads out of the checkout"
    if not path.exists():
        return f"{target}: there is no {path.relative_to(source.resolve())}"
    if anchor:
        if path.suffix != ".md":
            return f"{target}: an anchor into a page that is not markdown"
        if path not in known:
            known[path] = anchors(path)
        if anchor not in known[path]:
            return f"{target}: {path.name} has no heading with the anchor #{anchor}"
    return None


def c_example(page: Path) -> List[str]:
    return ["\n".join(block.lines) for block in blocks(page) if block.info == "c"][:1]


def links(source: Path) -> int:
    source = source.resolve()
    known: Dict[Path, Set[str]] = {}
    failures: List[str] = []
    count = 0
    for page in pages(source):
        for number, target in link_targets(page):
            count += 1
            problem = check_link(source, page, target, known)
            if problem:
                failures.append(f"{page.relative_to(source)}:{number}: {problem}")
    # The front page's C example is the manual's, which the tests compile and run.
    readme, manual = c_example(source / "README.md"), c_example(source / "docs" / "c-api.md")
    if readme and readme != manual:
        failures.append("README.md: its C example differs from the first C block of "
                        "docs/c-api.md (the one tool.readme_c builds and runs)")
    for failure in failures:
        print(f"FAILED {failure}")
    print(f"{count} links in {len(pages(source))} pages" +
          (f", {len(failures)} failed" if failures else ", every one resolves"))
    return 1 if failures else 0


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=("run", "links"))
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--tool", help="the tavrin program")
    parser.add_argument("--sim", help="the tavrin-sim program")
    parser.add_argument("--package", help="the folder that holds the Python package tavrin")
    parser.add_argument("--python", help="the interpreter that python3 in a line is")
    args = parser.parse_args()
    if args.what == "links":
        return links(args.source)
    if not (args.tool and args.sim and args.package and args.python):
        parser.error("run needs --tool, --sim, --package and --python")
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
