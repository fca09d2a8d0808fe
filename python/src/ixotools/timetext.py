"""Millisecond timestamps of telemetry messages as readable UTC text, the one
rendering the tools print."""
import time


def utc_text(ms: int) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(ms // 1000)) + f".{ms % 1000:03d} UTC"


def duration_text(ms: int) -> str:
    """A span as a person reads it: "41 s", "12 min", "5.3 h", "3.2 days", "3.2 years"."""
    seconds = abs(ms) / 1000
    for unit, size in (("years", 365.25 * 86400), ("days", 86400), ("h", 3600)):
        if seconds >= size:
            return f"{seconds / size:.1f} {unit}"
    return f"{seconds / 60:.0f} min" if seconds >= 60 else f"{seconds:.0f} s"
