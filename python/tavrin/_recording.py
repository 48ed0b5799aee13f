"""What a recording (--record) says about itself in its comment lines: the meter's identity and
the source it was made with, and how many readings it holds; and the words for where a run's
readings come from (the meter, the simulated one, or a replay of a recording of either). The
tool has the same (cli/recording.h, cli/source.h); the events are the library's (replay://)."""

from __future__ import annotations

import os
import re
import stat
from dataclasses import dataclass
from typing import Optional

from ._trace import byte_name
from .meter import is_simulated_identity

_SCHEME = "replay://"
_PACED = "?paced"
_END_READINGS = re.compile(r"#\s*end:\s*(\d+)\s+readings?\b")


@dataclass
class RecordingNotes:
    path: str
    identity: str = ""  # "# identity: ..."; "" in a recording without one
    source: str = ""  # "# source: meter|simulated"; "" without one
    meter: str = ""  # "# meter: ...": what the recording tool talked to
    readings: Optional[int] = None  # "# end: N readings"
    ended: bool = False  # any "# end:" line: the conversation is whole

    @property
    def simulated(self) -> bool:
        """Made with the simulated meter: as its source says; without one (an older recording)
        as its identity or its meter line says."""
        if self.source:
            return self.source == "simulated"
        return is_simulated_identity(self.identity) or self.meter.startswith("the simulated meter")


def replay_file(device: Optional[str]) -> Optional[str]:
    """The file that a replay:// device name plays, without "?paced"; None for another name."""
    if not device or device[:len(_SCHEME)].lower() != _SCHEME:
        return None
    path = device[len(_SCHEME):]
    return path[:-len(_PACED)] if path.endswith(_PACED) else path


def replay_paced(device: str) -> bool:
    return replay_file(device) is not None and device.endswith(_PACED)


def read_notes(path: str) -> Optional[RecordingNotes]:
    """The notes of the recording at path; None when it is not a regular file that can be read
    (the library then refuses it with its reason)."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):  # a FIFO or a device would hold the read
            return None
        with open(path, "rb") as file:
            lines = file.read().decode("latin-1").splitlines()
    except OSError:
        return None
    notes = RecordingNotes(path)
    for line in lines:
        if not line.startswith("#"):
            continue
        for prefix, name in (("# identity: ", "identity"), ("# source: ", "source"),
                             ("# meter: ", "meter")):
            if line.startswith(prefix) and not getattr(notes, name):
                setattr(notes, name, line[len(prefix):])
        if line.startswith("# end:"):
            notes.ended = True
            match = _END_READINGS.match(line)
            if match:
                notes.readings = int(match.group(1))
    return notes


def recorded_text(text: str) -> str:
    """A comment's text from outside (the meter's identity) as a recording keeps it: control
    characters and bytes beyond ASCII by name, as the trace shows them."""
    return "".join(byte_name(byte) for byte in text.encode("latin-1", "replace"))


def source_label(simulated: bool, replayed: bool) -> str:
    """The CSV's source column and the messages': meter, simulated, replay:meter or
    replay:simulated."""
    meter = "simulated" if simulated else "meter"
    return f"replay:{meter}" if replayed else meter


def source_mark(simulated: bool, replayed: bool) -> str:
    """What follows a line on the terminal: "", "  [simulated]", "  [replay]" or
    "  [replay, simulated]"."""
    if replayed:
        return "  [replay, simulated]" if simulated else "  [replay]"
    return "  [simulated]" if simulated else ""
