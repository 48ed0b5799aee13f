"""The panel's statistics of a run: count, minimum, maximum, mean and sample standard deviation
of the readings in ohms (a running tally: a day's run keeps no readings), and against limits
the yield and Cp/Cpk."""

from __future__ import annotations

import math
from typing import Any, Dict, Optional

from .limits import Limits, capability_of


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
