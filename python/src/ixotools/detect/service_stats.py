"""The service's own figures, as the ixo_statistics record carries them."""
from __future__ import annotations

import os
from collections import Counter
from dataclasses import dataclass, field
from typing import Any

from .write_failures import WriteFailures

# Service states of the record's DetectorState.
STOPPED = 1
RUNNING = 2


def process_memory() -> tuple[int, int]:
    """The process's resident size now and at its peak, in bytes (0 where
    the system does not say)."""
    current = peak = 0
    try:
        with open("/proc/self/statm") as f:
            current = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak = int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return current, max(current, peak)


def _u32(n: int) -> int:
    """Counters the record keeps in 32 bits stop at their largest value."""
    return min(max(n, 0), 0xFFFFFFFF)


@dataclass
class ServiceStats:
    messages: int = 0
    bytes_received: int = 0
    decode_errors: int = 0         # messages the engine could not unpack
    records_written: int = 0
    bytes_written: int = 0
    events: int = 0
    events_by_kind: Counter[str] = field(default_factory=Counter)  # an event of two kinds counts under each
    rounds: int = 0
    features: int = 0              # after the last round
    round_seconds: float = 0.0     # time all rounds took, for the metrics
    last_message_ms: int = 0
    last_event_ms: int = 0
    # Failed writes by cause, as they happen (the trace's are the Tracer's own, shared here).
    database_writes: WriteFailures = field(default_factory=lambda: WriteFailures("database"))
    trace_writes: WriteFailures = field(default_factory=lambda: WriteFailures("trace"))

    def record(self, state: int) -> dict[str, Any]:
        """The ixo_statistics record. The service reads a stream, not a
        collector, so it has no collection errors; there is no tuner either,
        so the tuner block stays at its not-started state."""
        current, peak = process_memory()
        return {
            "LastTelemetryMessageTimestamp": self.last_message_ms // 1000,
            "LastSelectorOutputTimestamp": self.last_event_ms // 1000,
            "InputStats": {
                "TotalInputMessages": _u32(self.messages),
                "TotalOutputMessages": _u32(self.records_written),
                "TotalCollectionErrors": 0,
                "TotalDecodeErrors": _u32(self.decode_errors),
                "TotalBytesReceived": self.bytes_received,
                "TotalBytesSent": self.bytes_written,
            },
            "OutputStats": {
                "TotalOutputMessages": _u32(self.events),
                "TotalNotify": _u32(self.events),
                "TotalHints": 0,
                "TotalPendingSelectorMessages": 0,
                "TotalMdtReads": _u32(self.rounds),
                "TotalEdtEvents": _u32(self.events),
            },
            "MemoryStats": {"CurrentMemoryTotal": _u32(current), "CurrentMemoryPy": 0,
                            "PeakMemoryTotal": _u32(peak), "PeakMemoryPy": 0},
            "TunerStats": {},
            "DetectorStats": {"DetectorState": [state, 0, 0, 0]},
        }
