"""python -m tavrin's --limits: the same bands and refusals as the tool's, from the table every
face answers alike (tests/support/limits_table.tsv, which tests/tool/verdict_test.cpp reads
too), and the overload value's verdict."""

from __future__ import annotations

from pathlib import Path
from typing import List

import pytest

from tavrin.limits import parse_limits, reading_passes, verdict
from tavrin.meter import Reading


TABLE = Path(__file__).resolve().parents[1] / "support" / "limits_table.tsv"


def limits_table() -> List[List[str]]:
    """The lines of the table every face answers alike: [text, band, inside, outside] or
    [text, "refused", reason]."""
    return [line.split("\t") for line in TABLE.read_text(encoding="utf-8").splitlines()
            if line and not line.startswith("#")]


BANDS = [line for line in limits_table() if line[1] != "refused"]
REFUSED = [line[::2] for line in limits_table() if line[1] == "refused"]


@pytest.mark.parametrize("text, band, inside, outside", BANDS)
def test_bands_pass_their_inside_and_fail_their_outside(text, band, inside, outside):
    limits = parse_limits(text)
    assert limits.passes(float(inside)) and not limits.passes(float(outside))
    assert limits.band() == band and limits.text == text


@pytest.mark.parametrize("text, reason", REFUSED + [["\t1:2", "not a resistance"]])
def test_texts_that_are_no_band_are_refused_with_a_reason(text, reason):
    with pytest.raises(ValueError, match=reason):
        parse_limits(text)


@pytest.mark.parametrize("value, unit", [(9.9e37, "OHM"), (9.9e37, "mOHM"), (-9.9e37, "kOHM")])
def test_the_overload_value_fails_a_band_open_above(value, unit):
    limits = parse_limits("10m:")
    assert not reading_passes(limits, 0, value, unit)
    assert verdict(Reading(value, unit, 0), limits) == "FAIL"
    assert verdict(Reading(12.0, "mOHM", 0), limits) == "PASS"
