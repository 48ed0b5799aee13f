"""Limits as the tool takes them (LOW:HIGH in ohms, with units: 10m:20m, 1.5:2OHM, :5k; the
tool's own parser) and the verdict of a reading against them, for the plugin, PyMeasure and the
plot."""

from __future__ import annotations

import math
from typing import Optional, Tuple, Union

from ._cli import Limits, parse_limits
from .meter import Reading

__all__ = ["FAIL", "PASS", "Limits", "LimitsLike", "as_limits", "parse_limits", "verdict"]

PASS, FAIL = "PASS", "FAIL"


LimitsLike = Union[str, Limits, Tuple[Optional[float], Optional[float]], None]


def as_limits(limits: LimitsLike) -> Optional[Limits]:
    """Limits from the tool's text, a (low, high) pair in ohms, Limits, or None (no limits)."""
    if limits is None or isinstance(limits, Limits):
        return limits
    if isinstance(limits, str):
        return parse_limits(limits) if limits.strip() else None
    low, high = limits
    text = f"{'' if low is None else f'{low:g}'}:{'' if high is None else f'{high:g}'}"
    return parse_limits(text)


def verdict(reading: Optional[Reading], limits: Optional[Limits]) -> str:
    """PASS or FAIL against the limits, "" without limits. A failed reading (None) and an
    overrange never pass."""
    if limits is None:
        return ""
    if reading is None or reading.status != 0 or not math.isfinite(reading.value_ohm):
        return FAIL
    return PASS if limits.passes(reading.value_ohm) else FAIL
