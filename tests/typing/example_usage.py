"""How a detector uses pyixo, typed: it packs a few telemetry messages by hand,
feeds them, reads the features back, and checks what it reads at each step."""
import ctypes
import os
import sys
import tempfile

import numpy as np
import numpy.typing as npt
import pyixo

# --- Packed telemetry, written by hand ---------------------------------------
# Field numbers of the telemetry schema that this example uses.
TELEMETRY_ENCODING_PATH = 6
TELEMETRY_COLLECTION_ID = 8
TELEMETRY_MSG_TIMESTAMP = 10
TELEMETRY_DATA_GPBKV = 11
FIELD_NAME = 2
FIELD_STRING_VALUE = 5
FIELD_UINT64_VALUE = 8
FIELD_FIELDS = 15


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        low, n = n & 0x7F, n >> 7
        out.append(low | (0x80 if n else 0))
        if not n:
            return bytes(out)


def varint_field(number: int, value: int) -> bytes:
    return varint(number << 3) + varint(value)


def bytes_field(number: int, payload: bytes | str) -> bytes:
    data = payload.encode() if isinstance(payload, str) else payload
    return varint(number << 3 | 2) + varint(len(data)) + data


def counter(name: str, value: int) -> bytes:
    return bytes_field(FIELD_NAME, name) + varint_field(FIELD_UINT64_VALUE, value)


def text(name: str, value: str) -> bytes:
    return bytes_field(FIELD_NAME, name) + bytes_field(FIELD_STRING_VALUE, value)


def container(name: str, *children: bytes) -> bytes:
    return bytes_field(FIELD_NAME, name) + b"".join(bytes_field(FIELD_FIELDS, c) for c in children)


def row(keys: list[bytes], content: list[bytes]) -> bytes:
    """A key-value row: a nameless field holding "keys" and "content"."""
    return (bytes_field(FIELD_FIELDS, container("keys", *keys))
            + bytes_field(FIELD_FIELDS, container("content", *content)))


def message(path: str, rows: list[bytes], timestamp_ms: int, collection_id: int = 0) -> bytes:
    out = bytes_field(TELEMETRY_ENCODING_PATH, path)
    out += varint_field(TELEMETRY_COLLECTION_ID, collection_id) + varint_field(TELEMETRY_MSG_TIMESTAMP, timestamp_ms)
    return out + b"".join(bytes_field(TELEMETRY_DATA_GPBKV, r) for r in rows)


def interface(name: str, rx: int, tx: int, errors_in: int, errors_out: int) -> bytes:
    return row([text("name", name)],
               [text("oper", "up"), counter("rx_packets", rx), counter("tx_packets", tx),
                container("errors", counter("in", errors_in), counter("out", errors_out))])


# --- A detector's own per-feature state ---------------------------------------

def realign(per_feature: list[float], mask: bytearray) -> list[float]:
    """Keeps a detector's per-feature state in step with the store after a
    vacuum: survivors keep their order under new, dense indices."""
    return [state for state, kept in zip(per_feature, mask, strict=True) if kept]


def values_array() -> npt.NDArray[np.uint64]:
    return np.frombuffer(pyixo.feature_values_uint64(), dtype=np.uint64)


def main() -> None:
    assert pyixo.get_api_version() == 3, "written against version 3 of the module's interface"

    # One context per process: start from none.
    if pyixo.has_ctx():
        pyixo.destroy_ctx()
    assert pyixo.create_ctx() is pyixo
    assert pyixo.has_ctx() and pyixo.get_ctx_ptr() != 0

    pyixo.configure("feature_timeout", 60_000)  # ms without an update before a feature expires
    pyixo.configure("max_features", 10_000)

    # Tag every feature of an interface with its operational state.
    with tempfile.TemporaryDirectory() as tmp:
        mapping = os.path.join(tmp, "leaf_to_key.txt")
        with open(mapping, "w") as f:
            f.write("demo/interfaces|oper\n")
        pyixo.set_leaf_to_key_mapping(mapping)

    # Skip debug paths, and rows keyed by a session: neither makes features.
    asked: list[str] = []

    def keep_path(path: str) -> bool:
        asked.append(path)
        return not path.startswith("debug/")

    pyixo.set_encoding_path_filter(keep_path)
    pyixo.set_feature_key_filter(lambda key: key != "session")

    first = message("demo/interfaces", [interface("eth0", 100, 200, 1, 2), interface("eth1", 10, 20, 0, 0)],
                    timestamp_ms=1_000, collection_id=1)
    pyixo.process_gpbkv_data(first)
    pyixo.process_gpbkv_data(message("debug/trace", [row([], [counter("hits", 5)])], timestamp_ms=1_000))
    pyixo.process_gpbkv_data(message("demo/interfaces", [row([text("session", "s1")], [counter("bytes", 7)])],
                                     timestamp_ms=1_000))
    assert asked == ["demo/interfaces", "debug/trace", "demo/interfaces"]
    assert pyixo.num_features() == 8  # two interfaces, four counters each
    generation = pyixo.generation()

    # A message that sits in a C buffer (as a receiver thread would hand it
    # over) is fed by size and address; the buffer must outlive the call.
    second = message("demo/interfaces", [interface("eth0", 150, 260, 1, 3), interface("eth1", 11, 21, 0, 0)],
                     timestamp_ms=2_000, collection_id=2)
    buffer = ctypes.create_string_buffer(second, len(second))
    pyixo.process_gpbkv_data_cbuf(len(second), ctypes.addressof(buffer))
    assert pyixo.num_features() == 8 and pyixo.generation() == generation  # same features, new values
    assert pyixo.last_timestamp() == 2_000

    # One feature, read piece by piece.
    n = pyixo.num_features()
    names = [pyixo.feature_flat_name(i) for i in range(n)]
    assert names[0] == "demo/interfaces[name=eth0 oper=up]rx_packets"
    assert names[3] == "demo/interfaces[name=eth0 oper=up]errors__out"
    assert pyixo.feature_encpath(3) == "demo/interfaces"
    assert pyixo.feature_kvp(3) == "name=eth0 oper=up"
    assert pyixo.feature_leafpath(3) == "errors__out"
    assert pyixo.feature_leaf(3) == "out"
    raw: bytes = pyixo.feature_flat_name(3, True)
    scratch: bytearray = pyixo.feature_leaf(3, False)
    assert raw == names[3].encode() and scratch == bytearray(b"out")
    assert pyixo.feature_value(0) == 150 and pyixo.feature_value(3) == 3
    hashes = {pyixo.feature_hash64(i) for i in range(n)}
    assert len(hashes) == n and 0 not in hashes

    # All values and timestamps at once, as numpy arrays.
    values = values_array()
    timestamps = np.frombuffer(pyixo.feature_timestamps_uint64(), dtype=np.uint64)
    assert values.tolist() == [150, 260, 1, 3, 11, 21, 0, 0]
    assert timestamps.tolist() == [2_000] * n
    assert pyixo.get_counter_values() == values.tolist()
    assert pyixo.get_counter_values_uint64() == pyixo.feature_values_uint64()
    assert pyixo.get_counter_flat_names() == names
    metadata = pyixo.get_counter_metadata()
    assert metadata[3] == {"enc_path": "demo/interfaces", "path": ["name", "eth0", "oper", "up", "errors"], "kv": "out"}

    state = pyixo.get_state()
    assert state["features"] == n and state["last_timestamp"] == 2_000 and state["generation"] == generation
    stats = pyixo.get_stats()
    assert stats["messages_decoded"] == 4 and stats["rounds"] == 0
    paths = {entry["encpath"]: entry for entry in pyixo.stats_encoding_path()}
    assert paths["demo/interfaces"]["features"] == n
    assert paths["demo/interfaces"]["new_feature_history"][0] == "X"  # this round added features

    # A new round: eth0 keeps reporting, eth1 falls silent past the timeout.
    pyixo.new_round()
    assert pyixo.rounds() == 1 and pyixo.last_round_timestamp() == 2_000
    pyixo.process_gpbkv_data(message("demo/interfaces", [interface("eth0", 900, 990, 2, 3)], timestamp_ms=70_000))
    assert pyixo.round_duration() == 68_000
    scores = [float(i) for i in range(n)]
    vacuumed = pyixo.vacuum()
    assert vacuumed is not None and vacuumed["deleted_count"] == 4
    assert list(vacuumed["mask"]) == [1, 1, 1, 1, 0, 0, 0, 0]
    scores = realign(scores, vacuumed["mask"])
    assert scores == [0.0, 1.0, 2.0, 3.0] and pyixo.num_features() == len(scores)
    assert pyixo.vacuum() is None  # nothing else has expired

    # Reports on standard output, written by the engine itself.
    sys.stdout.flush()
    pyixo.print_stats()
    pyixo.print_encpath_stats()

    # Forget the features but keep the context, its settings and statistics.
    pyixo.clear_features()
    assert pyixo.num_features() == 0 and pyixo.get_stats()["messages_decoded"] == 5

    pyixo.set_leaf_to_key_mapping(None)  # the mapping is process-wide: empty it
    pyixo.destroy_ctx()
    assert not pyixo.has_ctx() and pyixo.get_ctx_ptr() == 0


if __name__ == "__main__":
    main()
