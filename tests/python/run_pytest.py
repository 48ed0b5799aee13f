"""Runs pytest with the given arguments. Exit status 5 (no tests collected) counts as success,
so an empty suite does not fail CI; every other status is passed on."""

import sys

import pytest

if __name__ == "__main__":
    status = pytest.main(sys.argv[1:])
    if status == pytest.ExitCode.NO_TESTS_COLLECTED:
        print("run_pytest: no tests collected; counted as success", file=sys.stderr)
        status = pytest.ExitCode.OK
    sys.exit(int(status))
