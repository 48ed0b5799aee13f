"""The panel's statistics of a run: count, minimum, maximum, mean and sample standard deviation
of the readings in ohms (a running tally: a day's run keeps no readings), and against limits
the yield and Cp/Cpk; over the whole run or over its last N readings."""

from __future__ import annotations

import collections
import itertools
import math
from typing import Any, Deque, Dict, Optional, Tuple, Union

from .limits import Limits, capability_of

# The longest window of last readings the page may ask for: the panel keeps that many (a run's
# memory stays bounded), and each reading goes over them once.
MAX_WINDOW = 1000


class RunStatistics:
    """The readings of one run, from its start (or the last change of limits or reference)."""

    def __init__(self) -> None:
        self.count = 0
        self._mean = self._m2 = 0.0
        self._min = self._max = math.nan
        self.passed = self.failed = 0

    def add(self, ohm: Optional[float], verdict: str) -> None:
        """One reading: ``ohm`` None for a failed one (it counts for the yield only)."""
        if verdict:
            if verdict == "PASS":
                self.passed += 1
            else:
                self.failed += 1
        if ohm is None or not math.isfinite(ohm):
            return
        self.count += 1
        delta = ohm - self._mean
        self._mean += delta / self.count
        self._m2 += delta * (ohm - self._mean)
        self._min = ohm if self.count == 1 else min(self._min, ohm)
        self._max = ohm if self.count == 1 else max(self._max, ohm)

    def sd(self) -> Optional[float]:
        return math.sqrt(self._m2 / (self.count - 1)) if self.count > 1 else None

    def as_dict(self, limits: Optional[Limits]) -> Dict[str, Any]:
        """What /api/state carries, in ohms; None where there is nothing to say yet."""
        some = self.count > 0
        sd = self.sd()
        judged = self.passed + self.failed
        cp = cpk = None
        if limits is not None and sd is not None:
            cp, cpk = capability_of(self._mean, sd, limits)
        return {"n": self.count, "min": self._min if some else None,
                "max": self._max if some else None, "mean": self._mean if some else None,
                "sd": sd, "passed": self.passed, "failed": self.failed,
                "yield": self.passed / judged if limits is not None and judged else None,
                "cp": cp, "cpk": cpk}


Window = Union[str, int]  # "run", or the count of last readings


def parse_window(text: str) -> Window:
    """"run" or a count of last readings (2 to MAX_WINDOW); ValueError with what to give."""
    text = str(text).strip().lower()
    if text == "run":
        return "run"
    if text.isdigit() and 2 <= int(text) <= MAX_WINDOW:
        return int(text)
    raise ValueError(f'give "run" or a count of last readings from 2 to {MAX_WINDOW} '
                     f"(not {text!r})")


class PanelStatistics:
    """The run's tally and its last readings (up to MAX_WINDOW of them), so that the page may
    show either and switch between them without losing any; both start again with the run."""

    def __init__(self, window: Window = "run") -> None:
        self.window = window
        self.run = RunStatistics()
        self.recent: Deque[Tuple[Optional[float], str]] = collections.deque(maxlen=MAX_WINDOW)

    def add(self, ohm: Optional[float], verdict: str) -> None:
        self.run.add(ohm, verdict)
        self.recent.append((ohm, verdict))

    def as_dict(self, limits: Optional[Limits]) -> Dict[str, Any]:
        """The statistics over the chosen window, with the window itself."""
        if self.window == "run":
            tally = self.run
        else:
            # The last N readings, put through the run's own arithmetic.
            tally = RunStatistics()
            for ohm, verdict in itertools.islice(self.recent, max(0, len(self.recent) -
                                                                  self.window), None):
                tally.add(ohm, verdict)
        return dict(tally.as_dict(limits), window=self.window)
