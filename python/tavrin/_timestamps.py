"""The tool's time stamps: local time to the millisecond, on the screen and in ISO 8601 in logs."""

from __future__ import annotations

from datetime import datetime


def local_time(when: datetime, iso: bool) -> str:
    """2024-05-01T12:34:56.789+02:00 (iso) or 2024-05-01 12:34:56.789 (for the screen)."""
    if iso:
        return when.isoformat(timespec="milliseconds")
    return when.strftime("%Y-%m-%d %H:%M:%S") + f".{when.microsecond // 1000:03d}"


def now() -> datetime:
    return datetime.now().astimezone()
