"""python -m tavrin: measure, scpi and ports, as the tavrin tool offers them."""

import sys

from ._cli import main

if __name__ == "__main__":
    sys.exit(main())
