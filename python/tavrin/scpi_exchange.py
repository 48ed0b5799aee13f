"""A SCPI text sent to the meter as ``python -m tavrin scpi`` sends it: the answer of a query on
stdout, and with --check-errors what the meter's error queue held before it (left by an earlier
command) and what it holds afterwards."""

from __future__ import annotations

import argparse
import re
import sys
from typing import List, Optional

from . import errors
from ._checked_output import CheckedOutput
from ._exit_status import FAILURE
from .named_meter import NamedMeter

_MOST_ERRORS = 32


def read_error_queue(named: NamedMeter) -> Optional[List[str]]:
    """The entries of the meter's error queue up to "0,..."; None when a query failed."""
    assert named.meter is not None
    found = []
    for _ in range(_MOST_ERRORS):
        try:
            answer = named.meter.query("SYST:ERR?")
        except errors.TavrinError as error:
            named.report('query "SYST:ERR?"', error.code)
            return None
        match = re.match(r"\s*([+-]?\d+)", answer)
        if match and int(match.group(1)) == 0:
            break
        found.append(answer)
    return found


def exchange(args: argparse.Namespace, message: str) -> int:
    """The scpi subcommand on a message already checked; its exit status."""
    named = NamedMeter(args)
    try:
        try:
            rc = named.open()
        except OSError as error:
            print(f"tavrin: the simulated meter did not start: {error}", file=sys.stderr)
            return FAILURE
        if rc:
            named.report("opening the meter", rc)
            return FAILURE
        return _exchange_on(named, args, message)
    finally:
        named.close()


def _exchange_on(named: NamedMeter, args: argparse.Namespace, message: str) -> int:
    assert named.meter is not None
    # What an earlier command left is read first, so that it is not blamed on this one.
    earlier = read_error_queue(named) if args.check_errors else []
    if earlier is None:
        return FAILURE
    query = message.endswith("?")
    answer, code = "", 0
    try:
        if query:
            answer = named.meter.query(message)
        else:
            named.meter.write(message)
    except errors.TavrinError as error:
        code = error.code
        named.report(f'{"query" if query else "command"} "{message}"', code, error)
    found: Optional[List[str]] = []
    if args.check_errors and code >= 0 and code != errors.ERR_WRITE:
        found = read_error_queue(named)
    # Nothing extra is asked: an answer that is the simulated meter's identity says it.
    if code == 0 and query:
        named.learn_answer(answer)
    named.note(f"# source: {'simulated' if named.simulated else 'meter'}")
    named.note("# end: scpi")
    named.close()
    for entry in earlier:
        print(f'tavrin: {named.where()}: before "{message}" the meter\'s queue already held: '
              f'{entry}', file=sys.stderr)
    for entry in found or []:
        print(f'tavrin: {named.where()}: after "{message}" the meter reports: {entry}',
              file=sys.stderr)
    if code == 0 and query:
        out = CheckedOutput(sys.stdout, "stdout")
        if not out.line(answer + named.mark):
            print(f"tavrin: {out.failure()}", file=sys.stderr)
            return FAILURE
    if named.record_failure:
        print(f"tavrin: {named.record_failure}", file=sys.stderr)
        return FAILURE
    return 0 if code == 0 and found == [] and not earlier else FAILURE
