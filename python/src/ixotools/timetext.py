"""Millisecond timestamps of telemetry messages as readable UTC text, the one
rendering the tools print."""
import time


def utc_text(ms: int) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(ms // 1000)) + f".{ms % 1000:03d} UTC"
