"""python -m tavrin's --limits: the same bands and refusals as the tool's (its table is
tests/tool/verdict_test.cpp)."""

from __future__ import annotations

import pytest

from tavrin.limits import parse_limits


@pytest.mark.parametrize("text, inside, outside, band", [
    ("10m:20m", 0.02, 0.0200001, "0.01 OHM to 0.02 OHM"),
    ("10m:20m", 0.01, 0.0099999, "0.01 OHM to 0.02 OHM"),
    ("1.5:2OHM", 1.7, 2.1, "1.5 OHM to 2 OHM"),
    ("500uohm:1mOHM", 0.0007, 0.0004, "0.0005 OHM to 0.001 OHM"),
    (":5k", 5000.0, 5000.5, "up to 5000 OHM"),
    ("2K:", 1e9, 1999.0, "at least 2000 OHM"),
    ("-1:1e-3", 0.0, 0.0011, "-1 OHM to 0.001 OHM"),
])
def test_bands_pass_their_inside_and_fail_their_outside(text, inside, outside, band):
    limits = parse_limits(text)
    assert limits.passes(inside) and not limits.passes(outside)
    assert limits.band() == band and limits.text == text


@pytest.mark.parametrize("text, reason", [
    ("10m", "LOW:HIGH"), ("1:2:3", "LOW:HIGH"), (":", "at least one"),
    ("2:1", "above the high limit"), ("2M:3M", "not a resistance"), ("x:1", "not a resistance"),
    ("1:2 OHM", "not a resistance"), ("inf:", "not a resistance"), (" 1:2", "not a resistance"),
    ("1:2Ohms", "not a resistance"),
])
def test_texts_that_are_no_band_are_refused_with_a_reason(text, reason):
    with pytest.raises(ValueError, match=reason):
        parse_limits(text)
