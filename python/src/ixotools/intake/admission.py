"""What every transport does with the messages it received whole: checks that
the engine can use each (a telemetry message at the top level, from the one
device this process serves), notes the commonest set-up mistake (compact
rows, which name no features), appends them to the recording if there is
one, and queues them for the consumer with the header read here, so that
nothing reads it again.

The feature identity does not carry the node, so the first message's
node_id_str fixes the device for the process's life."""
from __future__ import annotations

import threading
from collections.abc import Sequence
from typing import BinaryIO

from ..tap import write_block
from ..telemetry_header import read_header
from .handoff import Admitted, Handoff
from .intake_counters import IntakeCounters

COMPACT_ADVICE = ("messages carry compact rows and no key-value rows, so they produce no features: configure "
                  "the device for the self-describing key-value encoding")


class Admission:
    def __init__(self, handoff: Handoff, record: BinaryIO | None = None) -> None:
        self.handoff = handoff
        self.node_id: str | None = None
        self.compact_advice_given = False
        self._record = record
        # Recording and queueing under one lock: the recording holds the
        # messages in the order the engine receives them.
        self._lock = threading.Lock()

    def admit(self, payloads: Sequence[bytes], peer: str, counters: IntakeCounters) -> None:
        """Queues the payloads that pass, in order, and counts and notes why
        the others do not; waits while the queue is full."""
        read = [(payload, read_header(payload)) for payload in payloads]  # outside the lock: the costly part
        with self._lock:
            batch: list[Admitted] = []
            for payload, header in read:
                if header is None:
                    self._refuse(counters, "undecodable",
                                 f"{peer}: a payload of {len(payload)} bytes is not a telemetry message")
                    continue
                if self.node_id is None:
                    self.node_id = header.node_id
                    self.handoff.note(f"serving device {header.node_id!r}, first seen from {peer}")
                elif header.node_id != self.node_id:
                    self._refuse(counters, "other_node", f"{peer}: refused a message of device "
                                                         f"{header.node_id!r}: this process serves {self.node_id!r}")
                    continue
                if header.compact_rows and not header.kv_rows:
                    counters.add("compact_only")
                    if not self.compact_advice_given:
                        self.compact_advice_given = True
                        self.handoff.note(f"{peer}: {header.encoding_path}: {COMPACT_ADVICE}")
                if self._record is not None:
                    write_block(self._record, payload)
                batch.append((payload, header))
            if batch:
                self.handoff.put(batch, counters)

    def _refuse(self, counters: IntakeCounters, reason: str, note: str) -> None:
        counters.add(reason)
        self.handoff.note(note)
