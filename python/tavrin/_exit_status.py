"""The exit statuses of ``python -m tavrin``, the tool's: 0 complete success, 1 a driver failure
or a failed write, 2 bad arguments, 3 a reading outside --limits; 128 + the signal that ended a
run."""

FAILURE, BAD_ARGUMENTS, OUTSIDE_LIMITS = 1, 2, 3
