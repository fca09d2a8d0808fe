"""The words of the 12-byte header in front of each TCP dial-out message (the
header of our recorded streams), and which frames the intake decodes."""
from __future__ import annotations

DATA, HEARTBEAT = 1, 2
GPB, JSON, COMPACT_GPB, KV_GPB = 1, 2, 3, 4
HEADER_VERSION = 1


def frame_refusal(kind: int, encapsulation: int, version: int, flags: int) -> str | None:
    """The counter a frame with these header words is refused under, or None
    for a data frame to decode. Devices differ in which GPB encapsulation
    they put on key-value messages, so all three are decoded alike."""
    if version != HEADER_VERSION or kind not in (DATA, HEARTBEAT) or encapsulation not in (
            GPB, JSON, COMPACT_GPB, KV_GPB):
        return "unknown_header"
    if flags:
        return "flagged"
    if encapsulation == JSON:
        return "json_payloads"
    return None
