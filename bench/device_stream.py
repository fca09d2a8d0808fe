"""A large router's interface statistics as a recorded stream, written fast
enough to reach a million features in seconds: rows of 27 numeric leaves on
one encoding path (packets, bytes, errors and drops in and out, rates, the
MTU and the carrier transitions, as InterfaceCounters in ixotools.sensors
has them), one sample every cadence, split into messages of a few hundred
rows and stamped with the device's time.

Encoding a row leaf by leaf in Python costs about a microsecond a leaf, an
hour for the million-feature recording. Here every row is a fixed list of
pieces, each a constant prefix (tags and names) followed by at most one
varint (a value, a length or the timestamp): one message's rows are a numpy
array of pieces x bytes, the varints are written into it column by column,
the nested lengths are summed from the pieces' lengths (innermost first) and
a boolean mask over the piece widths reads the message's bytes out in order.
The bytes equal what the protobuf classes serialise for the same rows, which
tests/python/test_bench_device.py holds.

Values move as a router's do: each port has a traffic level that wanders
from sample to sample, counters rise by that level with noise, rare-event
counters (errors, drops, pause frames) step now and then, a fifth of the
ports are idle, the rate gauges follow the level and the MTU stays put. No
anomaly is planted.
"""
from __future__ import annotations

import os
from collections.abc import Iterator
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ixotools.generator import NODE_ID, START_MS, SUBSCRIPTION_ID
from ixotools.tap import write_block
from ixotools.varint import varint

ENCODING_PATH = "netos-ifmgr-oper:interfaces/interface/counters"
LEAVES_PER_ROW = 27
ROWS_PER_MESSAGE = 250
MESSAGE_STAGGER_MS = 2  # between the messages of one sample, as a device sends them one after another
FIRST_COLLECTION_ID = 1000

_RX = ("packets", "bytes", "unicast-packets", "multicast-packets", "broadcast-packets", "errors", "drops",
       "pause-frames", "crc-errors", "runts", "giants", "overruns")
_TX = ("packets", "bytes", "unicast-packets", "multicast-packets", "broadcast-packets", "errors", "drops",
       "pause-frames", "underruns")
_RATES = ("input-packets-per-second", "output-packets-per-second", "input-bits-per-second",
          "output-bits-per-second")
# The numeric leaves in the order a row carries them; a sample's values are
# an array of rows x these columns.
COLUMNS = ("mtu", "carrier-transitions", *(f"rx__{n}" for n in _RX), *(f"tx__{n}" for n in _TX),
           *(f"rates__{n}" for n in _RATES))
assert len(COLUMNS) == LEAVES_PER_ROW
_UINT32 = frozenset({"mtu", "carrier-transitions"})
_COLUMN = {name: i for i, name in enumerate(COLUMNS)}

# Wire tags of the fields written (Telemetry and TelemetryField).
_TIMESTAMP, _NAME, _STRING, _UINT32_VALUE, _UINT64_VALUE, _FIELDS, _DATA = 0x08, 0x12, 0x2A, 0x38, 0x40, 0x7A, 0x5A
_VARINT_BYTES = 10
_VALUE, _LENGTH, _STAMP, _NONE = 0, 1, 2, 3  # what a piece's varint is


def rows_for(features: int) -> int:
    """Interface rows that give about this many features (at least one)."""
    return max(1, round(features / LEAVES_PER_ROW))


def interface_name(row: int) -> str:
    return f"ethernet{row // 1024}/{row // 32 % 32}/{row % 32}"


class _Pieces:
    """One row's layout: per piece its constant prefix and what its varint
    holds (a value column, the length of the pieces from its next one to
    `end`, the timestamp, or nothing)."""

    def __init__(self) -> None:
        self.prefixes: list[bytes] = []
        self.sources: list[tuple[int, int]] = []  # (kind, column or end)

    def add(self, prefix: bytes, kind: int = _NONE, argument: int = 0) -> int:
        self.prefixes.append(prefix)
        self.sources.append((kind, argument))
        return len(self.prefixes) - 1

    def open(self, prefix: bytes) -> int:
        """A length-delimited field whose length is the pieces added until close."""
        return self.add(prefix, _LENGTH)

    def close(self, opened: int) -> None:
        self.sources[opened] = (_LENGTH, len(self.prefixes))

    def leaf(self, name: str, tag: int, column: int) -> None:
        opened = self.open(bytes([_FIELDS]))
        self.add(bytes([_NAME, len(name)]) + name.encode() + bytes([tag]), _VALUE, column)
        self.close(opened)

    def text_leaf(self, name: str, text: str) -> None:
        body = bytes([_NAME, len(name)]) + name.encode() + bytes([_STRING, len(text)]) + text.encode()
        self.add(bytes([_FIELDS, len(body)]) + body)

    def container(self, name: str) -> int:
        opened = self.open(bytes([_FIELDS]))
        self.add(bytes([_NAME, len(name)]) + name.encode())
        return opened


def _row_layout() -> tuple[_Pieces, int]:
    """The pieces of a row and the index of the one that holds its keys
    (written per row: the interface's name)."""
    p = _Pieces()
    row = p.open(bytes([_DATA]))
    p.add(bytes([_TIMESTAMP]), _STAMP)
    keys = p.add(b"")
    content = p.container("content")
    p.text_leaf("admin-state", "up")
    p.text_leaf("oper-state", "up")
    for name in ("mtu", "carrier-transitions"):
        p.leaf(name, _UINT32_VALUE, _COLUMN[name])
    for group, names in (("rx", _RX), ("tx", _TX), ("rates", _RATES)):
        opened = p.container(group)
        for name in names:
            p.leaf(name, _UINT64_VALUE, _COLUMN[f"{group}__{name}"])
        p.close(opened)
    p.close(content)
    p.close(row)
    return p, keys


def _keys_bytes(name: str) -> bytes:
    key = bytes([_NAME, 14]) + b"interface-name" + bytes([_STRING, len(name)]) + name.encode()
    keys = bytes([_NAME, 4]) + b"keys" + bytes([_FIELDS, len(key)]) + key
    return bytes([_FIELDS, len(keys)]) + keys


def _varint_lengths(values: npt.NDArray[np.uint64]) -> npt.NDArray[np.int64]:
    lengths = np.ones(values.shape, np.int64)
    for shift in range(7, 64, 7):
        lengths += values >= np.uint64(1 << shift)
    return lengths


class RowEncoder:
    """Encodes interface rows into data_gpbkv fields' bytes, a message's rows at a time."""

    def __init__(self, rows: int) -> None:
        pieces, self._keys_piece = _row_layout()
        self._sources = pieces.sources
        keys = [_keys_bytes(interface_name(r)) for r in range(rows)]
        prefix_lengths = [len(p) for p in pieces.prefixes]
        self.width = max(*prefix_lengths, *(len(k) for k in keys)) + _VARINT_BYTES
        self._template = np.zeros((len(pieces.prefixes), self.width), np.uint8)
        for i, prefix in enumerate(pieces.prefixes):
            self._template[i, :len(prefix)] = np.frombuffer(prefix, np.uint8)
        self._prefix_lengths = np.array(prefix_lengths, np.int64)
        self._keys = np.zeros((rows, self.width), np.uint8)
        for r, k in enumerate(keys):
            self._keys[r, :len(k)] = np.frombuffer(k, np.uint8)
        self._keys_lengths = np.array([len(k) for k in keys], np.int64)
        self._lengths_innermost_first = [(i, end) for i, (kind, end) in reversed(list(enumerate(self._sources)))
                                         if kind == _LENGTH]
        self._offsets = np.arange(self.width)

    def encode(self, first: int, values: npt.NDArray[np.uint64], timestamp_ms: int) -> bytes:
        """The data_gpbkv fields of rows first.. with these values (rows x COLUMNS)."""
        n = len(values)
        pieces = np.repeat(self._template[None], n, axis=0)
        lengths = np.repeat(self._prefix_lengths[None], n, axis=0)
        pieces[:, self._keys_piece] = self._keys[first:first + n]
        lengths[:, self._keys_piece] = self._keys_lengths[first:first + n]
        stamp = np.full(n, timestamp_ms, np.uint64)
        for i, (kind, argument) in enumerate(self._sources):
            if kind == _VALUE:
                self._write_varint(pieces, lengths, i, values[:, argument])
            elif kind == _STAMP:
                self._write_varint(pieces, lengths, i, stamp)
        for i, end in self._lengths_innermost_first:
            self._write_varint(pieces, lengths, i, lengths[:, i + 1:end].sum(axis=1).astype(np.uint64))
        return pieces[self._offsets < lengths[..., None]].tobytes()

    @staticmethod
    def _write_varint(pieces: npt.NDArray[np.uint8], lengths: npt.NDArray[np.int64], piece: int,
                      values: npt.NDArray[np.uint64]) -> None:
        count = _varint_lengths(values)
        at = int(lengths[0, piece])  # the prefix's length, the same in every row
        rest = values.copy()
        for b in range(int(count.max())):
            more = count > b + 1
            pieces[:, piece, at + b] = (rest & np.uint64(0x7F)).astype(np.uint8) | (more.astype(np.uint8) << 7)
            rest >>= np.uint64(7)
        lengths[:, piece] += count


class InterfaceTraffic:
    """Every port's counters and gauges, one sample at a time."""

    def __init__(self, rows: int, seed: int, cadence_s: float) -> None:
        self.rng = np.random.default_rng(seed)
        rng = self.rng
        self.cadence_s = cadence_s
        self.pps = rng.lognormal(7.0, 1.5, rows) * (rng.random(rows) >= 0.2)  # a fifth idle
        self.packet_size = rng.choice(np.array([128, 256, 512, 900, 1200, 1400]), rows)
        self.level = np.ones(rows)
        self.values = np.zeros((rows, LEAVES_PER_ROW), np.uint64)
        self.values[:, _COLUMN["mtu"]] = rng.choice(np.array([1514, 9216], np.uint64), rows)
        self.values[:, _COLUMN["carrier-transitions"]] = 1

    def _sometimes(self, chance: float, most: int) -> npt.NDArray[np.uint64]:
        rng = self.rng
        n = len(self.pps)
        return (rng.integers(1, most + 1, n) * (rng.random(n) < chance)).astype(np.uint64)

    def sample(self) -> npt.NDArray[np.uint64]:
        """The next sample: rows x COLUMNS (a view that the next call changes)."""
        rng, v, c = self.rng, self.values, _COLUMN
        n = len(self.pps)
        self.level = np.clip(self.level * np.exp(rng.normal(0.0, 0.05, n)), 0.25, 4.0)
        pps = self.pps * self.level
        for direction, share in (("rx", 1.0), ("tx", 0.7)):
            packets = (pps * share * self.cadence_s * rng.uniform(0.8, 1.2, n)).astype(np.uint64)
            multicast, broadcast = packets // np.uint64(25), packets // np.uint64(200)
            v[:, c[f"{direction}__packets"]] += packets
            v[:, c[f"{direction}__unicast-packets"]] += packets - multicast - broadcast
            v[:, c[f"{direction}__multicast-packets"]] += multicast
            v[:, c[f"{direction}__broadcast-packets"]] += broadcast
            v[:, c[f"{direction}__bytes"]] += (packets * self.packet_size * rng.uniform(0.8, 1.2, n)).astype(np.uint64)
            v[:, c[f"{direction}__errors"]] += self._sometimes(0.02, 5)
            v[:, c[f"{direction}__drops"]] += self._sometimes(0.1, 40)
            v[:, c[f"{direction}__pause-frames"]] += self._sometimes(0.01, 200)
        crc = self._sometimes(0.02, 3)
        v[:, c["rx__crc-errors"]] += crc
        v[:, c["rx__errors"]] += crc
        for name, chance, most in (("rx__runts", 0.005, 2), ("rx__giants", 0.005, 2), ("rx__overruns", 0.01, 10),
                                   ("tx__underruns", 0.005, 2)):
            v[:, c[name]] += self._sometimes(chance, most)
        v[:, c["carrier-transitions"]] += self._sometimes(0.002, 1) * np.uint64(2)
        for name, rate in (("input-packets-per-second", pps), ("output-packets-per-second", pps * 0.7),
                           ("input-bits-per-second", pps * self.packet_size * 8),
                           ("output-bits-per-second", pps * 0.7 * self.packet_size * 8)):
            v[:, c[f"rates__{name}"]] = (rate * rng.uniform(0.95, 1.05, n)).astype(np.uint64)
        return v


def message_bytes(rows: bytes, timestamp_ms: int, collection_id: int) -> bytes:
    """A Telemetry message around encoded rows, its fields as generator._message sets them."""
    def text(tag: int, value: str) -> bytes:
        return bytes([tag]) + varint(len(value)) + value.encode()

    return b"".join((text(0x0A, NODE_ID), text(0x1A, SUBSCRIPTION_ID), text(0x32, ENCODING_PATH),
                     b"\x40", varint(collection_id), b"\x48", varint(timestamp_ms), b"\x50", varint(timestamp_ms),
                     rows, b"\x68", varint(timestamp_ms + 5)))


@dataclass(frozen=True)
class StreamPlan:
    rows: int
    samples: int
    cadence_s: float = 30.0
    seed: int = 1
    rows_per_message: int = ROWS_PER_MESSAGE
    start_ms: int = START_MS

    @property
    def features(self) -> int:
        return self.rows * LEAVES_PER_ROW

    @property
    def messages_per_sample(self) -> int:
        return -(-self.rows // self.rows_per_message)

    def __post_init__(self) -> None:
        if self.rows < 1 or self.samples < 1 or self.rows_per_message < 1 or not self.cadence_s > 0:
            raise ValueError(f"a stream needs at least one row, sample and row per message and a positive "
                             f"cadence, not {self}")
        if self.messages_per_sample * MESSAGE_STAGGER_MS >= self.cadence_s * 1000:
            raise ValueError(f"{self.messages_per_sample} messages per sample do not fit in a cadence of "
                             f"{self.cadence_s:g} s")


def samples(plan: StreamPlan) -> Iterator[tuple[int, npt.NDArray[np.uint64]]]:
    """Each sample's time and values (rows x COLUMNS), in order."""
    traffic = InterfaceTraffic(plan.rows, plan.seed, plan.cadence_s)
    for s in range(plan.samples):
        yield plan.start_ms + round(s * plan.cadence_s * 1000), traffic.sample()


def payloads(plan: StreamPlan) -> Iterator[bytes]:
    """Every message of the stream, in the order the device sends them."""
    encoder = RowEncoder(plan.rows)
    collection_id = FIRST_COLLECTION_ID
    for sample_ms, values in samples(plan):
        collection_id += 1
        for m, first in enumerate(range(0, plan.rows, plan.rows_per_message)):
            stamp = sample_ms + m * MESSAGE_STAGGER_MS
            rows = encoder.encode(first, values[first:first + plan.rows_per_message], stamp)
            yield message_bytes(rows, stamp, collection_id)


def write_stream(path: str, plan: StreamPlan) -> int:
    """Writes the recording (no leaf-to-key mapping goes with it: the rows
    carry their keys); returns its size in bytes."""
    size = 0
    partial = path + ".partial"
    with open(partial, "wb") as out:
        for payload in payloads(plan):
            size += write_block(out, payload)
    os.replace(partial, path)
    return size
