"""python -m tavrin: the tavrin tool's measure, scpi and ports for hosts that have only this
package, and a panel that shows the meter live in a browser. Same flags, lines, CSV and exit
status as the tool: 0 success, 1 a driver failure or a failed write, 2 bad arguments, 3 a reading
outside --limits, 128 + the signal that ended a run."""

from __future__ import annotations

import argparse
import math
import re
import signal
import sys
from typing import List, NoReturn, Optional, Sequence

from . import __version__, errors, plot
from ._checked_output import CheckedOutput
from ._exit_status import BAD_ARGUMENTS, FAILURE
from ._library import MAX_MESSAGE_UNCHECKED, max_message
from ._ports_listing import ports_lines
from ._recording import replay_file
from .csvlog import csv_mode, csv_refusal
from .limits import parse_limits
from .ports import port_names
from .run import measure
from .scpi_exchange import exchange


# --- arguments -------------------------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    """Bad arguments: the message, then the usage of the subcommand, exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(BAD_ARGUMENTS, f"tavrin: {message}\n\n{self.format_help()}")


def _int_in(lo: int, hi: int):
    def parse(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text} is not a whole number") from None
        if not lo <= value <= hi:
            raise argparse.ArgumentTypeError(f"{text} is not in {lo}..{hi}")
        return value
    return parse


def _seconds_in(lo: float, hi: float):
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not (math.isfinite(value) and lo <= value <= hi):
            raise argparse.ArgumentTypeError(f"{text} is not a number of seconds in {lo:g}..{hi:g}")
        return value
    return parse


def _non_negative(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value >= 0.0):
        raise argparse.ArgumentTypeError(f"{text} is not a number of at least 0")
    return value


_LARGEST_SEED = 2**64 - 1


def _seed(text: str) -> int:
    value = int(text) if re.fullmatch(r"[0-9]+", text) else -1
    if not 0 <= value <= _LARGEST_SEED:
        raise argparse.ArgumentTypeError(f"{text} is not a whole number in 0..{_LARGEST_SEED}")
    return value


def _add_meter_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("-p", "--port", type=_int_in(1, 8), default=0, metavar="1..8",
                        help="serial port 1..8 (TAVRIN_COM<n> names it)")
    parser.add_argument("-d", "--device", metavar="PATH",
                        help="serial device path (or tcp://, rfc2217://)")
    parser.add_argument("-s", "--simulate", action="store_true",
                        help="measure a simulated meter (tavrin-sim) on a pty of its own; its "
                             "readings are marked [simulated]")
    parser.add_argument("--noise", type=_non_negative, default=0.0, metavar="REL",
                        help="with --simulate: the readings scatter by this relative standard "
                             "deviation (e.g. 0.001)")
    parser.add_argument("--seed", type=_seed, metavar="N",
                        help="with --simulate: the seed of the noise (default: a new one each "
                             "run; the log's meter line names it)")
    parser.add_argument("-b", "--baud", type=_int_in(1200, 19200), default=9600, metavar="BAUD",
                        help="baud rate 1200..19200 (default 9600)")
    parser.add_argument("-t", "--timeout", type=_seconds_in(0, 72000), default=1.0,
                        metavar="SECONDS", help="time-out of each read and write (default 1)")
    parser.add_argument("-g", "--group", type=_int_in(0, 15), default=0, metavar="N",
                        help="group address 0..15 (default 0)")
    parser.add_argument("-a", "--address", type=_int_in(0, 15), default=0, metavar="N",
                        help="device address 0..15 (default 0)")
    parser.add_argument("--no-block-check", action="store_true",
                        help="frames without block check character")
    parser.add_argument("--reset", action="store_true", help="reset the meter (*RST) after opening")
    parser.add_argument("--trace", action="store_true",
                        help="every byte both ways on stderr: ms since start, >> to the meter, "
                             "<< from it, -- discarded, hex, control characters by name, check "
                             "characters judged")
    parser.add_argument("--record", metavar="FILE",
                        help="write the conversation to FILE (a new file) for replay://FILE: the "
                             "trace's columns, the decoded text as a comment, a header with the "
                             "line settings")
    parser.add_argument("--recorded-pace", action="store_true",
                        help="with a replay:// device: keep the recorded pace (its answers' "
                             "times and the pauses between readings) instead of the driver's "
                             "speed")


def parser() -> argparse.ArgumentParser:
    top = _Parser(prog="python -m tavrin", description=__doc__.split("\n\n")[0])
    top.add_argument("--version", action="version", version=f"tavrin {__version__}")
    commands = top.add_subparsers(dest="command", required=True, parser_class=_Parser,
                                  metavar="SUBCOMMAND")
    measure = commands.add_parser(
        "measure", help="start a measurement, take readings at an interval, stop it",
        description="Start a measurement, take readings at an interval, stop it; the meter is "
                    "named by exactly one of --port, --device and --simulate.")
    _add_meter_options(measure)
    measure.add_argument("-n", "--count", type=_int_in(1, 1_000_000_000), default=0, metavar="N",
                         help="readings to take (default: until Ctrl-C)")
    measure.add_argument("-i", "--interval", type=_seconds_in(0, 86400), default=1.0,
                         metavar="SECONDS", help="seconds between the starts of readings")
    measure.add_argument("--csv", metavar="FILE", help="write the readings to FILE as CSV; an "
                                                      "existing file needs --append or --overwrite")
    csv_mode = measure.add_mutually_exclusive_group()
    csv_mode.add_argument("--append", action="store_true", help="add this run to the --csv file")
    csv_mode.add_argument("--overwrite", action="store_true", help="replace the --csv file")
    measure.add_argument("--reconnect", action="store_true",
                         help="when the port fails (device or server gone), open it again every "
                              "second with the same settings, start measuring again and go on")
    measure.add_argument("--limits", metavar="LOW:HIGH",
                         help="PASS or FAIL for each reading (10m:20m, 1.5:2OHM, :5k); exit "
                              "status 3 when a reading fails them")
    measure.set_defaults(run=_measure, subparser=measure)

    scpi = commands.add_parser(
        "scpi", help="send a SCPI command; for a query (ending in '?') print the answer",
        description="Send a SCPI command; for a query (ending in '?') print the meter's answer.")
    _add_meter_options(scpi)
    scpi.add_argument("--check-errors", action="store_true",
                      help="read the meter's error queue (SYST:ERR?) afterwards; exit status 1 "
                           "with the meter's text when it holds an error")
    scpi.add_argument("text", nargs="+", metavar="TEXT", help="the command or query")
    scpi.set_defaults(run=_scpi, subparser=scpi)

    _add_panel_parser(commands)

    ports = commands.add_parser(
        "ports", help="the serial devices present and the device each port 1..8 opens")
    ports.add_argument("--sys-root", default="/sys", help=argparse.SUPPRESS)
    ports.add_argument("--dev-root", default="/dev", help=argparse.SUPPRESS)
    ports.set_defaults(run=_ports, subparser=ports)

    plot.add_command(commands)
    return top


def _add_panel_parser(commands) -> None:
    panel = commands.add_parser(
        "panel", help="the meter live in a browser page served by this process",
        description="Serve a page with the meter live (value, chart, limits, range, start and "
                    "stop) and print its address; the meter is named by exactly one of --port, "
                    "--device and --simulate.")
    _add_meter_options(panel)
    panel.add_argument("--bind", default="127.0.0.1:8765", metavar="HOST:PORT",
                       help="address to serve on (default 127.0.0.1:8765; any address beyond "
                            "this machine's loopback needs the token the panel prints)")
    panel.add_argument("-i", "--interval", type=_seconds_in(0.05, 86400), default=0.5,
                       metavar="SECONDS", help="seconds between the starts of readings "
                                               "(default 0.5)")
    panel.add_argument("--csv", metavar="FILE", help="write the readings to FILE as CSV, as "
                                                    "measure does")
    csv_mode = panel.add_mutually_exclusive_group()
    csv_mode.add_argument("--append", action="store_true", help="add the runs to the --csv file")
    csv_mode.add_argument("--overwrite", action="store_true", help="replace the --csv file")
    panel.add_argument("--limits", metavar="LOW:HIGH", help="the limits to start with (the page "
                                                           "can change them)")
    panel.add_argument("--allow-scpi", action="store_true",
                       help="offer a box on the page that sends any SCPI text to the meter")
    panel.set_defaults(run=_panel, subparser=panel)


def _panel(args: argparse.Namespace) -> int:
    problem = _csv_problem(args)
    if problem:
        return _usage_failure(args, problem)
    from . import panel

    return panel.run(args, lambda message: _usage_failure(args, message))


def _csv_problem(args: argparse.Namespace) -> Optional[str]:
    """Why --csv, --append and --overwrite cannot be used as given, or None."""
    if args.csv == "":
        return "--csv names no file (the name is empty)"
    if (args.append or args.overwrite) and not args.csv:
        return f"{'--append' if args.append else '--overwrite'} needs --csv FILE"
    return csv_refusal(args.csv, csv_mode(args.append, args.overwrite)) if args.csv else None


def meter_choice_error(args: argparse.Namespace) -> Optional[str]:
    """None when exactly one meter is named, else the sentence that says what is wrong."""
    if args.device == "":
        return ("--device names no device (the name is empty): give its path, or --port N or "
                "--simulate")
    named = [option for option, given in (("--port", args.port != 0),
                                          ("--device", args.device is not None),
                                          ("--simulate", args.simulate)) if given]
    if not named:
        return "no meter named: give --port N, --device PATH or --simulate (a simulated meter)"
    if len(named) > 1:
        return " and ".join(named) + " each name a meter: give exactly one of them"
    if args.noise > 0.0 and not args.simulate:
        return "--noise is for the simulated meter: give --simulate"
    if args.seed is not None and not args.simulate:
        return "--seed is for the simulated meter: give --simulate"
    return None


def recorded_pace_error(args: argparse.Namespace) -> Optional[str]:
    """None unless --recorded-pace is given for a meter that is no replay://."""
    if not args.recorded_pace:
        return None
    device = args.device
    if device is None and not args.simulate:
        device = port_names()[(args.port or 1) - 1].device
    if args.simulate or replay_file(device) is None:
        return "--recorded-pace is for a replay: give --device replay://FILE"
    return None


# --- measure, scpi, ports -------------------------------------------------------------------

def _measure(args: argparse.Namespace) -> int:
    problem = _csv_problem(args)
    if problem:
        return _usage_failure(args, problem)
    limits = None
    if args.limits is not None:
        try:
            limits = parse_limits(args.limits)
        except ValueError as error:
            return _usage_failure(args, f"--limits: {error}")
    return measure(args, limits)


def _scpi(args: argparse.Namespace) -> int:
    message = " ".join(args.text)
    most = max_message(not args.no_block_check)
    if not message:
        return _usage_failure(args, "TEXT is empty")
    if len(message) > most:
        extra = (" with --no-block-check" if args.no_block_check
                 else f" ({MAX_MESSAGE_UNCHECKED} with --no-block-check)")
        return _usage_failure(args, f"TEXT has {len(message)} characters; a frame takes at most "
                                    f"{most}{extra}")
    return exchange(args, message)


def _ports(args: argparse.Namespace) -> int:
    out = CheckedOutput(sys.stdout, "stdout")
    for line in ports_lines(args.sys_root, args.dev_root):
        if not out.line(line):
            print(f"tavrin: {out.failure()}", file=sys.stderr)
            return FAILURE
    return 0


# --- main ------------------------------------------------------------------------------------

def _usage_failure(args: argparse.Namespace, message: str) -> int:
    print(f"tavrin: {message}\n\n{args.subparser.format_help()}", file=sys.stderr, end="")
    return BAD_ARGUMENTS


# Options whose value may begin with a minus sign (--limits -1:1): argparse would take such a
# value for an option of its own, where the tool takes it as the value.
_SIGNED_VALUES = ("--limits",)


def _join_signed_values(argv: Sequence[str]) -> List[str]:
    joined: List[str] = []
    words = iter(argv)
    for word in words:
        if word == "--":
            joined.append(word)
            joined.extend(words)
            break
        if word in _SIGNED_VALUES:
            value = next(words, None)
            if value is not None and re.match(r"-[0-9.]", value):
                joined.append(f"{word}={value}")
                continue
            joined.append(word)
            if value is not None:
                joined.append(value)
            continue
        joined.append(word)
    return joined


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parser().parse_args(_join_signed_values(sys.argv[1:] if argv is None else argv))
    try:
        if args.command in ("measure", "scpi", "panel"):
            problem = meter_choice_error(args)
            if problem:
                listing = "\n".join(ports_lines("/sys", "/dev"))
                return _usage_failure(args, f"{problem}\nWhat `tavrin ports` shows:\n{listing}")
            problem = recorded_pace_error(args)
            if problem:
                return _usage_failure(args, problem)
        return args.run(args)
    except errors.TavrinError as error:
        print(f"tavrin: {error}", file=sys.stderr)
    except OSError as error:  # the library not found, a sentence of the package
        print(f"tavrin: {error}", file=sys.stderr)
    except KeyboardInterrupt:  # scpi and ports: one exchange, closed on the way out
        return 128 + signal.SIGINT
    return FAILURE
