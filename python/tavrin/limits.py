"""Limits as the tool takes them (LOW:HIGH in ohms, with units: 10m:20m, 1.5:2OHM, :5k; the
same grammar and sentences as the C tool's) and the verdict of a reading against them, for the
command line, the panel, the plugin, PyMeasure and the plot."""

from __future__ import annotations

import math
import re
from typing import List, Optional, Sequence, Tuple, Union

from .meter import OHMS_PER_UNIT, Reading

__all__ = ["FAIL", "OVERLOAD_VALUE", "PASS", "Limits", "LimitsLike", "as_limits", "capability",
           "capability_of", "is_overload", "parse_limits", "reading_passes", "verdict"]

PASS, FAIL = "PASS", "FAIL"

# ASCII decimal numbers only: \d alone would take digits of every script (fullwidth, Arabic-Indic).
_SIDE = re.compile(r"([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)(.*)", re.S | re.ASCII)

# The value a meter answers for an open circuit or an overload. A reading of it that came with
# status 0 (the meter gave it a unit mark) is still no resistance: its verdict is FAIL.
OVERLOAD_VALUE = 9.9e37


def is_overload(value: float) -> bool:
    return abs(value) >= OVERLOAD_VALUE


def _unit_factor(unit: str) -> float:
    """Ohms per unit of a suffix (u, m, k, K, then OHM in any case, or OHM alone); 0 when
    unknown. A capital M is refused: milli in the meter's answers, mega everywhere else."""
    factor = 1.0
    if unit and unit.lower() != "ohm":
        factor = {"u": 1e-6, "m": 1e-3, "k": 1e3, "K": 1e3}.get(unit[0], 0.0)
        unit = unit[1:]
    if unit and unit.lower() != "ohm":
        return 0.0
    return factor


class Limits:
    """--limits LOW:HIGH in ohms; an open side is None. Both bounds belong to the band."""

    def __init__(self, text: str, low: Optional[float], high: Optional[float]) -> None:
        self.text, self.low, self.high = text, low, high

    def passes(self, ohms: float) -> bool:
        return (self.low is None or ohms >= self.low) and (self.high is None or ohms <= self.high)

    def band(self) -> str:
        if self.low is not None and self.high is not None:
            return f"{self.low:g} OHM to {self.high:g} OHM"
        if self.high is not None:
            return f"up to {self.high:g} OHM"
        return f"at least {self.low:g} OHM"


def parse_limits(text: str) -> Limits:
    """The band of LOW:HIGH; ValueError with the tool's sentence when it is none."""
    if text.count(":") != 1:
        raise ValueError("give the limits as LOW:HIGH (10m:20m, 1.5:2OHM, :5k)")
    sides: List[Optional[float]] = []
    for side in text.split(":"):
        if not side:
            sides.append(None)
            continue
        match = _SIDE.fullmatch(side)
        factor = _unit_factor(match.group(2)) if match else 0.0
        if not match or factor == 0.0 or not math.isfinite(float(match.group(1))):
            raise ValueError(f'"{side}" is not a resistance: a number with an optional unit '
                             "(u, m, k, OHM: 10m, 1.5OHM, 5k)")
        sides.append(float(match.group(1)) * factor)
    low, high = sides
    if low is None and high is None:
        raise ValueError("give at least one limit (LOW:, :HIGH or LOW:HIGH)")
    if low is not None and high is not None and low > high:
        raise ValueError(f"the low limit {low:g} OHM is above the high limit {high:g} OHM")
    return Limits(text, low, high)


def capability(ohms: Sequence[float], limits: Limits) -> Tuple[Optional[float], Optional[float]]:
    """Cp and Cpk of readings in ohms against the limits, with the sample standard deviation:
    Cp = (high - low) / 6 sd, Cpk = the nearer side's distance from the mean / 3 sd. Cp needs
    both sides, Cpk one; each is None without a spread (fewer than two readings, or all equal)."""
    n = len(ohms)
    if n < 2:
        return None, None
    mean = sum(ohms) / n
    sd = math.sqrt(sum((x - mean) ** 2 for x in ohms) / (n - 1))
    return capability_of(mean, sd, limits)


def capability_of(mean: float, sd: float,
                  limits: Limits) -> Tuple[Optional[float], Optional[float]]:
    """Cp and Cpk from the readings' mean and sample standard deviation in ohms, for a running
    tally that keeps no readings (the panel's); None without a spread."""
    if not sd > 0.0 or not math.isfinite(sd):
        return None, None
    cp = (limits.high - limits.low) / (6 * sd) if limits.low is not None and \
        limits.high is not None else None
    sides = [(limits.high - mean) if limits.high is not None else None,
             (mean - limits.low) if limits.low is not None else None]
    nearer = min(side for side in sides if side is not None)
    return cp, nearer / (3 * sd)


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
    if (reading is None or reading.status != 0 or not math.isfinite(reading.value_ohm) or
            is_overload(reading.value)):
        return FAIL
    return PASS if limits.passes(reading.value_ohm) else FAIL


def reading_passes(limits: Limits, code: int, value: float, unit: str) -> bool:
    """The tool's verdict on a reading as the driver gives it (status, value, unit): a failed
    reading, the overload value and one in a unit the meter does not answer in never pass."""
    return (code == 0 and not is_overload(value) and unit in OHMS_PER_UNIT and
            limits.passes(value * OHMS_PER_UNIT[unit]))
