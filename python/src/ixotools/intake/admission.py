"""What every transport does with a message it received whole: checks that
the engine can use it (a telemetry message at the top level, from the one
device this process serves), notes the commonest set-up mistake (compact
rows, which name no features), appends it to the recording if there is one,
and queues it for the consumer.

The feature identity does not carry the node, so the first message's
node_id_str fixes the device for the process's life."""
from __future__ import annotations

import threading
from typing import BinaryIO

from ..tap import write_block
from ..telemetry_header import read_header
from .handoff import Handoff
from .intake_counters import IntakeCounters

COMPACT_ADVICE = ("messages carry compact rows and no key-value rows, so they produce no features: configure "
                  "the device for the self-describing key-value encoding")


class Admission:
    def __init__(self, handoff: Handoff, record: BinaryIO | None = None) -> None:
        self.handoff = handoff
        self.counters: IntakeCounters = handoff.counters
        self.node_id: str | None = None
        self.compact_advice_given = False
        self._record = record
        # Recording and queueing under one lock: the recording holds the
        # messages in the order the engine receives them.
        self._lock = threading.Lock()

    def admit(self, payload: bytes, peer: str) -> bool:
        """Queues payload, or counts and notes why not; waits while the
        queue is full."""
        header = read_header(payload)
        if header is None:
            return self._refuse("undecodable", f"{peer}: a payload of {len(payload)} bytes is not a telemetry "
                                               "message")
        with self._lock:
            if self.node_id is None:
                self.node_id = header.node_id
                self.handoff.note(f"serving device {header.node_id!r}, first seen from {peer}")
            elif header.node_id != self.node_id:
                return self._refuse("other_node", f"{peer}: refused a message of device {header.node_id!r}: this "
                                                  f"process serves {self.node_id!r}")
            if header.compact_rows and not header.kv_rows:
                self.counters.add("compact_only")
                if not self.compact_advice_given:
                    self.compact_advice_given = True
                    self.handoff.note(f"{peer}: {header.encoding_path}: {COMPACT_ADVICE}")
            if self._record is not None:
                write_block(self._record, payload)
            self.counters.accepted(len(payload))
            self.handoff.put(payload)
        return True

    def _refuse(self, reason: str, note: str) -> bool:
        self.counters.add(reason)
        self.handoff.note(note)
        return False
