"""The console script ``tavrin-sim`` of the wheel: the simulator program that a platform wheel
carries beside the modules, run with the same arguments, so that it is on the PATH of the venv
or the user's scripts folder."""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path
from typing import List, Optional

PROGRAM = "tavrin-sim"


def program() -> Optional[str]:
    """The simulator beside the package, else another tavrin-sim on PATH than this script."""
    bundled = Path(__file__).resolve().parent / PROGRAM
    if bundled.is_file() and os.access(bundled, os.X_OK):
        return str(bundled)
    this_script = Path(sys.argv[0]).resolve() if sys.argv and sys.argv[0] else None
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        found = shutil.which(PROGRAM, path=folder) if folder else None
        if found and Path(found).resolve() != this_script:
            return found
    return None


def main(argv: Optional[List[str]] = None) -> None:
    arguments = sys.argv[1:] if argv is None else argv
    found = program()
    if found is None:
        sys.exit(f"{PROGRAM}: this tavrin package carries no simulator (a wheel for any platform "
                 "has none): install the platform wheel or Debian's tavrin-tools")
    # The program takes this process's place: its signals, its exit status.
    os.execv(found, [found, *arguments])


if __name__ == "__main__":
    main()
