"""Millisecond timestamps of telemetry messages as readable UTC text, the one
rendering the tools print, and as ISO 8601 text for the documents other
programs read."""
import time

# The span ISO 8601's four-digit years cover: 0001-01-01 to 9999-12-31, in ms from the epoch.
_ISO_FIRST_MS = -62_135_596_800_000
_ISO_LAST_MS = 253_402_300_799_999


def utc_text(ms: int) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(ms // 1000)) + f".{ms % 1000:03d} UTC"


def iso_utc(ms: int) -> str:
    """"2027-01-05T04:35:28.123Z". A time beyond the years 0001 to 9999 (a
    device's clock gone wrong) is written as the nearest end of them: the
    text stays ISO 8601, and the exact figure travels beside it as ms."""
    ms = min(max(ms, _ISO_FIRST_MS), _ISO_LAST_MS)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)).rjust(19, "0") + f".{ms % 1000:03d}Z"


def duration_text(ms: int) -> str:
    """A span as a person reads it: "41 s", "12 min", "5.3 h", "3.2 days", "3.2 years"."""
    seconds = abs(ms) / 1000
    for unit, size in (("years", 365.25 * 86400), ("days", 86400), ("h", 3600)):
        if seconds >= size:
            return f"{seconds / size:.1f} {unit}"
    return f"{seconds / 60:.0f} min" if seconds >= 60 else f"{seconds:.0f} s"
