"""The recorded-stream tool end to end: a recording in, text or a filtered
stream out, the exit status checked."""
import os
import struct
import subprocess
from pathlib import Path

import pytest

from conftest import build
from ixotools.telemetry_messages import leaf, message, node, row
from wire import nested, wire_message, wire_node

TOOL = Path(os.environ.get("IXO_TAP", build / "bin" / "ixo_tap"))
MAX_PAYLOAD = 67108864


def block(payload: bytes, words=(1, 4, 1, 0), length=None) -> bytes:
    return struct.pack(">HHHHI", *words, len(payload) if length is None else length) + payload


def run(mode, stdin=b"", *args):
    return subprocess.run([str(TOOL), mode, *args], input=stdin, capture_output=True, timeout=120)


def sample():
    return message("enc/p", [row({"if": "eth0"}, [leaf("a", b"\x00\x01"), node("b", leaf("c", b"xyz"),
                                                                                leaf("n", 4294967295, "uint32")),
                                                  leaf("d", "50%s %n")])], msg_timestamp=7)


def stripped():
    return message("enc/p", [row({"if": "eth0"}, [node("b", leaf("n", 4294967295, "uint32")), leaf("d", "50%s %n")])],
                   msg_timestamp=7)


@pytest.mark.parametrize("mode", ["print", "filter"])
def test_empty_input_gives_no_output(mode):
    r = run(mode)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def test_print_mode_text():
    first = sample().SerializeToString()
    stream = block(first, words=(9, 9, 9, 9)) + block(b"\xff\xff") + block(message("q").SerializeToString())
    r = run("print", stream)
    assert r.returncode == 0
    assert r.stdout.decode() == (
        f"Data block #1 received. size={len(first)}\n"
        "encoding_path enc/p (1 fields)\n"
        ":\n"
        "  keys:\n"
        "    if: eth0\n"
        "  content:\n"
        "    b:\n"
        "      n: 4294967295\n"
        "    d: 50%s %n\n"
        "Data block #2 received. size=2\n"
        "telemetry unpack gives NULL pointer \n"
        "Data block #3 received. size=3\n"
        "encoding_path q (0 fields)\n")


def test_print_mode_names_a_file_it_reads(tmp_path):
    rec = tmp_path / "rec.tap"
    rec.write_bytes(block(message("q").SerializeToString()))
    r = run("print", b"", str(rec))
    assert r.stdout.decode() == f"reading file {rec}\nData block #1 received. size=3\nencoding_path q (0 fields)\n"


def test_filter_mode_strips_bytes_and_rewrites_headers():
    clean = message("clean", [row({"k": "v"}, [leaf("x", 1)])]).SerializeToString()
    r = run("filter", block(sample().SerializeToString(), words=(7, 7, 7, 7)) + block(b"\xff") + block(clean))
    # the undecodable block is reported and dropped: the stream is damaged
    assert r.returncode == 1 and r.stderr == b"ixo_tap: telemetry unpack gives NULL pointer \n"
    expected = stripped().SerializeToString()
    assert r.stdout == block(expected) + block(clean)


@pytest.mark.parametrize("mode", ["Print", "print ", "PRINT", ""])
def test_modes_other_than_print_filter(mode):
    data = message("q", [row({"k": "v"}, [leaf("x", 1)])]).SerializeToString()
    assert run(mode, block(data)).stdout == block(data)


# One message and forms of it that unpacking forgets: each re-packs to the first.
PATH_FIELD = b"\x32\x05enc/p"
Y_LEAF = wire_node("y", uint64=1)
CANONICAL = wire_message("enc/p", wire_node("r", wire_node("x", uint64=300), Y_LEAF))
ROWS = CANONICAL.removeprefix(PATH_FIELD)
REPACKED_FORMS = {
    "rows before the encoding path": ROWS + PATH_FIELD,
    "value in a longer varint": wire_message("enc/p", wire_node("r", b"\x12\x01x\x40\xac\x82\x00", Y_LEAF)),
    "zero collection_id written": PATH_FIELD + b"\x40\x00" + ROWS,
    "bytes-valued leaf": wire_message("enc/p", wire_node("r", wire_node("x", uint64=300), Y_LEAF,
                                                         b"\x12\x03raw\x22\x02\x00\x01")),
}


def test_filter_mode_copies_blocks_that_repacking_keeps():
    """Many blocks already in the packed form pass whole, under fresh headers."""
    payloads = [wire_message(f"p{i}", *[wire_node(f"r{j}", uint64=i * j) for j in range(i % 7)]) for i in range(2000)]
    stream = b"".join(block(p, words=(7, 7, 7, 7)) for p in payloads)
    r = run("filter", stream)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == b"".join(block(p) for p in payloads)


@pytest.mark.parametrize("form", REPACKED_FORMS.values(), ids=REPACKED_FORMS.keys())
def test_filter_mode_repacks_other_forms(form):
    assert form != CANONICAL
    r = run("filter", block(CANONICAL) + block(form) + block(CANONICAL))
    assert (r.returncode, r.stdout) == (0, block(CANONICAL) * 3)


def test_unknown_fields_travel_through_filter_mode():
    data = message("q").SerializeToString() + b"\xa8\x06\x2a"  # field 101, varint 42
    assert run("filter", block(data)).stdout == block(data)


@pytest.mark.parametrize("tail,message_text", [
    (b"\x00\x01\x00\x04\x00", None),  # ends inside a header: the normal end
    (block(b"\x32\x01", length=10), "Unexpected error. Failed to read 10 data bytes"),
    (block(b"", length=0) + block(b"\x32\x00"), "Unexpected error. Failed to read 0 data bytes"),
    (block(b"", length=MAX_PAYLOAD + 1) + block(b"\x32\x00"), "Data block is too big. Invalid file? size=67108865\n"),
])
def test_stream_ends(tail, message_text):
    first = message("q").SerializeToString()
    stream = block(first) + tail
    printed = run("print", stream)
    expected = f"Data block #1 received. size={len(first)}\nencoding_path q (0 fields)\n"
    assert printed.stdout.decode() == expected + (message_text or "")
    filtered = run("filter", stream)
    assert filtered.stdout == block(first)
    assert filtered.returncode == (0 if message_text is None else 1)


def test_largest_block_is_read(tmp_path):
    payload = message("", model_version="m" * (MAX_PAYLOAD - 5)).SerializeToString()
    assert len(payload) == MAX_PAYLOAD
    rec = tmp_path / "big.tap"
    rec.write_bytes(block(payload))
    r = run("print", b"", str(rec))
    assert r.stdout.decode().splitlines()[1:] == [f"Data block #1 received. size={MAX_PAYLOAD}",
                                                  "encoding_path  (0 fields)"]


def test_deep_and_odd_trees_print_safely():
    deep = leaf("x", 1)
    for i in reversed(range(7)):
        deep = node(f"l{i}", deep)
    odd = message("p\xe9%n", [row({}, [deep, leaf("", None), leaf("f", 1.5), leaf("neg", -1, "sint32")])])
    raw = odd.SerializeToString().replace(b"neg", b"n\xffg")
    r = run("print", block(raw))
    lines = r.stdout.split(b"\n")
    assert lines[1] == "encoding_path p\xe9%n (1 fields)".encode()
    indents = [len(line) - len(line.lstrip(b" ")) for line in lines[5:13]]
    assert indents == [4, 6, 8, 10, 10, 10, 10, 10]  # l0 sits at depth 2, below the row and content
    assert b"    :" in lines and b"    f: 1.500000" in lines and b"    n\xffg: -1" in lines


def test_hostile_nesting_is_refused():
    r = run("print", block(nested(20000)))
    assert r.returncode == 0 and r.stdout.decode().endswith("telemetry unpack gives NULL pointer \n")


def test_usage(tmp_path):
    ok = subprocess.run([str(TOOL), "--help"], capture_output=True)
    assert ok.returncode == 0 and ok.stdout.startswith(b"usage: ixo_tap MODE [FILE]")
    assert subprocess.run([str(TOOL)], capture_output=True).returncode == 2
    missing = run("print", b"", str(tmp_path / "missing.tap"))
    assert missing.returncode == 1 and b"cannot read" in missing.stderr and missing.stdout == b""
