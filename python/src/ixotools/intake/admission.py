"""What every transport does with the messages it received whole: checks that
the engine can use each (a telemetry message at the top level, with names of
a bounded length, from the one device this process serves), notes the
commonest set-up mistake (compact rows, which name no features), appends
them to the recording if there is one, and queues them for the consumer with
the header read here, so that nothing reads it again.

The feature identity does not carry the node, so one node is served for the
process's life: the one pinned in advance (device), else the first that can
claim it. Only a message that could feed the engine can claim it (a
non-empty node and at least one row): otherwise a stray empty frame or a
payload that merely parses would lock the real device out until a restart.
A refused node is named in the notes once, and counted every time."""
from __future__ import annotations

import threading
from collections.abc import Sequence
from typing import BinaryIO

from ..tap import write_block
from ..telemetry_header import Header, read_header
from .handoff import Admitted, Handoff
from .intake_counters import IntakeCounters
from .said_once import NAMES_KEPT, SaidOnce

COMPACT_ADVICE = ("messages carry compact rows and no key-value rows, so they produce no features: configure "
                  "the device for the self-describing key-value encoding")
# Real encoding paths are YANG paths of a few hundred bytes; ten times that
# still names any of them, while every path is kept per subscription and
# written to the database each round, so a longer one only costs.
MAX_PATH_BYTES = 4096
# A host name is at most 253 bytes; a node id is one.
MAX_NODE_BYTES = 256
NAME_SHOWN = 60  # characters of an over-long name quoted in a note
JSON_ADVICE = ("JSON payloads carry no packed telemetry: configure the device for the self-describing "
               "key-value GPB encoding")


def _too_long(text: str, limit: int) -> bool:
    return len(text) > limit or len(text.encode()) > limit


class Admission:
    def __init__(self, handoff: Handoff, record: BinaryIO | None = None, device: str | None = None) -> None:
        self.handoff = handoff
        self.node_id: str | None = device
        self.compact_advice_given = False
        self._record = record
        self._named = SaidOnce()
        if device is not None:
            handoff.note(f"serving device {device!r}, pinned in advance")
        # Recording and queueing under one lock: the recording holds the
        # messages in the order the engine receives them.
        self._lock = threading.Lock()

    def admit(self, payloads: Sequence[bytes], peer: str, counters: IntakeCounters, reserved: bool = False) -> None:
        """Queues the payloads that pass, in order, and counts and notes why
        the others do not; waits while the queue is full. reserved: the
        payloads' bytes are held in the handoff's budget already (those
        refused are released here)."""
        read = [(payload, read_header(payload)) for payload in payloads]  # outside the lock: the costly part
        with self._lock:
            batch: list[Admitted] = []
            for payload, header in read:
                if self._admits(payload, header, peer, counters):
                    assert header is not None
                    if self._record is not None:
                        write_block(self._record, payload)
                    batch.append((payload, header))
                elif reserved:
                    self.handoff.release(len(payload))
            if batch:
                self.handoff.put(batch, counters, reserved)

    def _admits(self, payload: bytes, header: Header | None, peer: str, counters: IntakeCounters) -> bool:
        if header is None:
            self._refuse(counters, "undecodable",
                         f"{peer}: a payload of {len(payload)} bytes is not a telemetry message")
            return False
        for what, name, limit in (("encoding path", header.encoding_path, MAX_PATH_BYTES),
                                  ("node name", header.node_id, MAX_NODE_BYTES)):
            if _too_long(name, limit):
                self._refuse(counters, "long_names", f"{peer}: refused a message whose {what} of "
                                                     f"{len(name.encode())} bytes is above the {limit}-byte limit "
                                                     f"({name[:NAME_SHOWN]!r}...)")
                return False
        if self.node_id is None:
            if not header.node_id or not (header.kv_rows or header.compact_rows):
                missing = "no node name" if not header.node_id else "no rows"
                self._refuse_node(counters, "unclaimed", header.node_id,
                                  f"{peer}: a message of device {header.node_id!r} with {missing} cannot claim "
                                  "the device this process serves")
                return False
            self.node_id = header.node_id
            self.handoff.note(f"serving device {header.node_id!r}, first seen from {peer}")
        elif header.node_id != self.node_id:
            self._refuse_node(counters, "other_node", header.node_id,
                              f"{peer}: refused messages of device {header.node_id!r}: this process serves "
                              f"{self.node_id!r}")
            return False
        if header.compact_rows and not header.kv_rows:
            counters.add("compact_only")
            if not self.compact_advice_given:
                self.compact_advice_given = True
                self.handoff.note(f"{peer}: {header.encoding_path}: {COMPACT_ADVICE}")
        return True

    def _refuse(self, counters: IntakeCounters, reason: str, note: str) -> None:
        counters.add(reason)
        self.handoff.note(note)

    def _refuse_node(self, counters: IntakeCounters, reason: str, node: str, note: str) -> None:
        """Counted each time, named once per node and reason."""
        counters.add(reason)
        first = self._named.first((reason, node))
        if first:
            self.handoff.note(f"{note} (said once per device; the counters keep every one)")
        elif first is None:
            self.handoff.note(f"more than {NAMES_KEPT} devices refused: further ones are counted, not named")
