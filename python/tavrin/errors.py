"""The exceptions every non-zero status code of the driver turns into."""

from __future__ import annotations

from typing import Optional

from ._messages import MESSAGES

OK = 0
ERR_NO_SLOT = 220
ERR_WRITE = 230
ERR_READ = 231
ERR_NOT_OPEN = 232
ERR_RETRIES = 300
ERR_REFUSED = 301
ERR_NOT_MEASURING = 302
ERR_OVERRANGE = 303
ERR_RANGE = 304
ERR_BAD_ANSWER = 305


class TavrinError(Exception):
    """A failure reported by the driver.

    ``code`` is the driver's status, ``name`` its name in ``tavrin.h`` and ``message`` the
    sentence the tool prints for it. ``detail`` says more where this package found the fault
    before the driver could. ``where`` names the meter the failure concerns ("/dev/ttyUSB0
    (port 1)"), when it is known; the text of the error begins with it.
    """

    def __init__(self, code: int, detail: Optional[str] = None,
                 where: Optional[str] = None) -> None:
        entry = MESSAGES.get(code)
        self.code = code
        self.name = entry.name if entry else f"status {code}"
        self.message = entry.text if entry else f"Unknown status {code}."
        self.detail = detail
        self.where = where
        text = self.message if detail is None else f"{self.message} ({detail})"
        super().__init__(text)

    def __str__(self) -> str:
        text = f"{self.args[0]} [{self.code} {self.name}]"
        return text if self.where is None else f"{self.where}: {text}"

    def __reduce__(self):  # type: ignore[override]
        return (type(self), (self.code, self.detail, self.where))


class ArgumentError(TavrinError, ValueError):
    """An argument out of range (codes -1..-8: the argument's position)."""


class PortError(TavrinError, OSError):
    """The serial port failed: the serial layer's codes (-101..-116), and 230 when a frame
    could not be written to the port."""


class StateError(TavrinError):
    """The instrument is not in a state for the call: no free slot (220), not open (232),
    not measuring (302)."""


class TavrinTimeoutError(TavrinError, TimeoutError):
    """The meter did not answer within the time-out (231). Also a built-in TimeoutError."""


class RefusedError(TavrinError):
    """The meter refused the message with EOT (301)."""


class ProtocolError(TavrinError):
    """The meter's answers broke the protocol: retries exhausted (300), an unknown range
    (304), an answer too long or not what the driver needs (305)."""


_FAMILIES: dict[int, type[TavrinError]] = {
    ERR_NO_SLOT: StateError,
    ERR_WRITE: PortError,
    ERR_READ: TavrinTimeoutError,
    ERR_NOT_OPEN: StateError,
    ERR_RETRIES: ProtocolError,
    ERR_REFUSED: RefusedError,
    ERR_NOT_MEASURING: StateError,
    ERR_RANGE: ProtocolError,
    ERR_BAD_ANSWER: ProtocolError,
}


def error_class(code: int) -> type[TavrinError]:
    """The exception class that stands for a non-zero status code."""
    if -8 <= code <= -1:
        return ArgumentError
    if -199 <= code <= -101:
        return PortError
    return _FAMILIES.get(code, TavrinError)


def check(code: int) -> None:
    """Returns on 0; raises the status code's exception otherwise."""
    if code != OK:
        raise error_class(code)(code)
