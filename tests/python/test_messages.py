"""The status table read from tavrin_messages.def, and the exception each code becomes."""

from __future__ import annotations

import re

import pytest

import tavrin
from conftest import REPO
from tavrin import _library, _messages, errors


@pytest.mark.parametrize(
    "text, expected",
    [
        ('TAVRIN_MESSAGE(0, "TAVRIN_OK", "Success.")', {0: ("TAVRIN_OK", "Success.")}),
        # "//" inside a sentence is no comment; a comment's example is no entry.
        ('/* TAVRIN_MESSAGE(1, "X", "in a comment") */\n'
         'TAVRIN_MESSAGE(-110, "N", "check tcp://HOST:PORT") // trailing',
         {-110: ("N", "check tcp://HOST:PORT")}),
        ('TAVRIN_MESSAGE( 231 ,"N",\n  "say \\"this\\" " "and that\\\\")',
         {231: ("N", 'say "this" and that\\')}),
        ('// TAVRIN_MESSAGE(5, "X", "commented out")\nTAVRIN_MESSAGE(6, "Y", "kept")',
         {6: ("Y", "kept")}),
    ],
    ids=["plain", "comments", "escapes-and-joined-literals", "line-comment"],
)
def test_parser_reads_c_string_literals(text, expected):
    assert {code: tuple(m) for code, m in _messages.parse(text).items()} == expected


@pytest.mark.parametrize(
    "text", ["", 'TAVRIN_MESSAGE(1, "A", "a")\nTAVRIN_MESSAGE(1, "B", "b")'],
    ids=["empty", "repeated-code"])
def test_parser_refuses_a_table_it_cannot_trust(text):
    with pytest.raises(ValueError):
        _messages.parse(text)


def test_every_status_code_of_the_header_has_its_sentence():
    header = (REPO / "include" / "tavrin.h").read_text()
    codes = {name: int(value) for name, value in
             re.findall(r"\b(TAVRIN_(?:OK|ERR_\w+|SERIAL_\w+))\s*=\s*(-?\d+)", header)}
    assert codes, "no status codes found in tavrin.h"
    assert {m.name: code for code, m in tavrin.MESSAGES.items()} == codes


@pytest.mark.parametrize(
    "codes, family, builtin",
    [
        (range(-8, 0), tavrin.ArgumentError, ValueError),
        (range(-116, -100), tavrin.PortError, OSError),
        ([230], tavrin.PortError, OSError),
        ([231], tavrin.TavrinTimeoutError, TimeoutError),
        ([220, 232, 302], tavrin.StateError, None),
        ([300, 304, 305], tavrin.ProtocolError, None),
        ([301], tavrin.RefusedError, None),
    ],
)
def test_each_code_raises_its_family(codes, family, builtin):
    for code in codes:
        with pytest.raises(family) as caught:
            errors.check(code)
        assert caught.value.code == code
        assert str(caught.value).startswith(tavrin.MESSAGES[code].text)
        if builtin is not None:
            assert isinstance(caught.value, builtin)


def test_success_raises_nothing_and_an_unknown_code_still_raises():
    errors.check(0)
    with pytest.raises(tavrin.TavrinError) as caught:
        errors.check(999)
    assert type(caught.value) is tavrin.TavrinError and caught.value.code == 999


def test_the_longest_message_is_the_header_s():
    # The package cannot read tavrin.h at run time: its copy of the limits must agree with it.
    header = (REPO / "include" / "tavrin.h").read_text()
    limits = dict(re.findall(r"(TAVRIN_MAX_MESSAGE_\w+) = (\d+)", header))
    assert _library.max_message(True) == int(limits["TAVRIN_MAX_MESSAGE_CHECKED"])
    assert _library.max_message(False) == int(limits["TAVRIN_MAX_MESSAGE_UNCHECKED"])
