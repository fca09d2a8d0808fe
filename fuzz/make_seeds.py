#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/seeds/.

The decoder seeds are packed telemetry messages (several joined by the
separator that fuzz_kvgpb_decode splits at) that reach its main paths: keys
of every value type, mapped leaves at the row and container level, containers
with nameless children, rows dropped by a key, filtered encoding paths,
content deeper than a feature path holds and deeper than the decoder unpacks,
and messages far enough apart in time for the vacuum to expire features. The
encoding paths and mapped leaf names match the mapping that target loads.
The mapping seeds are small files with the format's corner cases.

The differential target's seeds are messages whose wire form the generated
code never writes but protobuf-c still reads (or refuses), encoded by hand: a
node's name after its children, names and values set twice, NULs inside
texts, unknown fields, wire types and tags protobuf-c reads its own way,
data_gpb, lengths and varints at protobuf-c's limits. The benchmark
workload's messages are there too (bench_decode --write-messages wrote them).

Run from anywhere, with ixotools installed (scripts/setup.sh does it):
python3 fuzz/make_seeds.py
"""
from pathlib import Path

from ixotools.telemetry_messages import leaf, message, node, row

HERE = Path(__file__).resolve().parent

SEPARATOR = b"<ixo-next-message>"  # kMessageSeparator in message_split.h
INTERFACES = "ixo-demo-interfaces:interfaces/interface/counters"
ROUTING = "ixo-demo-routing:neighbors/neighbor"


def interface_row(name, base):
    return row(keys={"interface-name": name},
               content=[leaf("state", "up"), leaf("speed", 10000000000),
                        node("packet-counters", leaf("in-octets", base), leaf("out-octets", base * 2),
                             leaf("in-errors", 3, "uint32")),
                        node("rates", leaf("speed", 25, "uint32"), leaf("in-bits-rate", 1.5e9))])


def interfaces(ts, base=1000):
    return message(INTERFACES, [interface_row("ethernet-1/1", base), interface_row("ethernet-1/2", base + 7)],
                   msg_timestamp=ts, collection_id=ts)


def value_types():
    keys = [leaf("vrf-id", 7, "uint32"), leaf("slot", -2, "sint32"), leaf("area", -9, "sint64"),
            leaf("weight", 0.25, "float"), leaf("ratio", -1e300, "double"), leaf("enabled", True), leaf("unset")]
    content = [leaf("b", False), leaf("u32", 4294967295, "uint32"), leaf("s32", -1, "sint32"),
               leaf("s64", -(2 ** 63), "sint64"), leaf("d", -3.7), leaf("f", float("nan"), "float"),
               leaf("big", 1.8e19), leaf("inf", float("inf")), leaf("text", "x"), leaf("raw", b"\x00\x01"),
               leaf("", 5), leaf("none")]
    return message(ROUTING, [row(keys, content)], msg_timestamp=50, collection_id=1)


def dropped_and_odd_rows():
    rows = [
        row(keys={"process-id": 12}, content=[leaf("cpu", 1)]),
        row(keys=[leaf("blob", b"\x01")], content=[leaf("cpu", 2)]),
        row(keys={"xkey": "filtered"}, content=[leaf("cpu", 3)]),
        row(keys={"neighbor-address": "10.0.0.1"},
            content=[leaf("peer-as", 65001, "uint32"), leaf("xrejected", "no tag"),
                     node("messages", leaf("peer-as", 65002, "uint32"), leaf("received", 9)),
                     node("nameless", leaf("", 1), leaf("", 2)), node("mixed", leaf("a", 1), leaf("", 2))]),
    ]
    content_first = row(keys={"neighbor-address": "10.0.0.2"}, content=[leaf("sent", 4)])
    content_first.fields.reverse()
    rows.append(content_first)
    return message(ROUTING, rows, msg_timestamp=60)


# Deep trees are encoded by hand: the protobuf package refuses to build
# messages nested past its own depth limit.
def varint(n):
    out = bytearray()
    while n > 0x7F:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def length_delimited(field, payload):
    return varint(field << 3 | 2) + varint(len(payload)) + payload


def field_node(name, children=(), uint64_value=None):
    encoded = length_delimited(2, name.encode())
    if uint64_value is not None:
        encoded += varint(8 << 3) + varint(uint64_value)
    return encoded + b"".join(length_delimited(15, c) for c in children)


def deep(levels, leaf_at_every_level=False):
    inner = field_node("depth-counter", uint64_value=levels)
    for i in range(levels):
        extra = [field_node("depth-counter", uint64_value=i)] if leaf_at_every_level else []
        inner = field_node(f"l{i % 10}", [inner, *extra])
    keys = field_node("keys", [field_node("interface-name", [])])
    row_node = field_node("", [keys, field_node("content", [inner])])
    return (length_delimited(6, INTERFACES.encode()) + varint(10 << 3) + varint(70)
            + length_delimited(11, row_node))


def tag(field, wire_type):
    return varint(field << 3 | wire_type)


def text_field(field, payload):
    return length_delimited(field, payload if isinstance(payload, bytes) else payload.encode())


def raw_leaf(name, *value_fields):
    return text_field(2, name) + b"".join(value_fields)


def u64_value(n):
    return tag(8, 0) + varint(n)


def raw_message(rows, path=ROUTING, extra=b""):
    return (text_field(6, path) + tag(10, 0) + varint(80) + extra
            + b"".join(length_delimited(11, r) for r in rows))


def raw_row(keys, content):
    return (length_delimited(15, text_field(2, "keys") + b"".join(length_delimited(15, k) for k in keys))
            + length_delimited(15, text_field(2, "content") + b"".join(length_delimited(15, c) for c in content)))


def differential_seeds():
    key = raw_leaf("neighbor-address", text_field(5, "10.0.0.1"))
    counter = raw_leaf("received", u64_value(9))
    container_name_last = length_delimited(15, raw_leaf("sent", u64_value(1))) + text_field(2, "messages")
    return {
        "name_after_children.bin": raw_message([raw_row([key], [container_name_last, counter])]),
        "keys_after_content.bin": raw_message([
            length_delimited(15, text_field(2, "content") + length_delimited(15, counter))
            + length_delimited(15, text_field(2, "keys") + length_delimited(15, key))]),
        "twice_set.bin": raw_message([raw_row(
            [raw_leaf("vrf", text_field(5, "red"), tag(7, 0) + varint(7)) + text_field(2, "vrf-name")],
            [raw_leaf("a", u64_value(1), text_field(5, "text"), tag(9, 0) + varint(3)),
             raw_leaf("b", text_field(4, b"\x00raw"), u64_value(2)),
             raw_leaf("c", u64_value(5)) + text_field(2, "d")])],
            extra=text_field(6, "P") + tag(8, 0) + varint(3) + tag(8, 0) + varint(4)),
        "embedded_nul.bin": raw_message([raw_row(
            [raw_leaf("neighbor\x00address", text_field(5, "10.0\x00.0.1"))],
            [raw_leaf("rece\x00ived", u64_value(1)), raw_leaf("\x00hidden", u64_value(2)),
             raw_leaf("sent", u64_value(3))])], path="ixo-demo-routing:neighbors/neighbor\x00tail"),
        "unknown_field.bin": raw_message([raw_row([key], [counter + tag(14, 0) + varint(1)])]),
        "field_zero_two_byte_tag.bin": raw_message([raw_row([key], [counter + b"\x80\x00\x01"])]),
        "data_gpb.bin": raw_message([raw_row([key], [counter])],
                                    extra=length_delimited(12, length_delimited(1, tag(1, 0) + varint(5)))),
        "bool_as_fixed64.bin": raw_message([raw_row([key], [raw_leaf("up", tag(6, 1) + bytes(8))])]),
        "long_varints.bin": raw_message([raw_row([key], [
            raw_leaf("bool", tag(6, 0) + b"\x80" * 9 + b"\x02"),
            raw_leaf("s32", tag(9, 0) + varint((1 << 32) | 5)),
            raw_leaf("u32", tag(7, 0) + varint((1 << 40) + 17)),
            raw_leaf("u64", tag(8, 0) + b"\xff" * 9 + b"\x7f")])]),
        "longer_tag.bin": raw_message([raw_row([key], [b"\x92\x00" + varint(4) + b"name" + u64_value(1)])]),
        "five_byte_length.bin": raw_message([raw_row([key], [b"\x12\x84\x80\x80\x80\x00" + b"long" + u64_value(1)])]),
        "delete_and_timestamp_after_children.bin": raw_message([raw_row([key], [
            text_field(2, "messages") + length_delimited(15, counter) + tag(1, 0) + varint(99) + tag(16, 0)
            + varint(1)])]),
    }


def decoder_seeds():
    return {
        "interfaces.bin": interfaces(1000).SerializeToString(),
        "value_types.bin": value_types().SerializeToString(),
        "dropped_and_odd_rows.bin": dropped_and_odd_rows().SerializeToString(),
        "deeper_than_entries.bin": deep(130, leaf_at_every_level=True),
        "deeper_than_unpack_limit.bin": deep(520),
        "rounds_and_expiry.bin": SEPARATOR.join([
            interfaces(1000).SerializeToString(),
            message("x-filtered:path", [interface_row("ethernet-1/1", 1)], msg_timestamp=1500).SerializeToString(),
            interfaces(3000, base=2000).SerializeToString(),
            value_types().SerializeToString(),
            message(INTERFACES, [interface_row("ethernet-2/1", 5)], msg_timestamp=4000).SerializeToString(),
        ]),
    }


def mapping_seeds():
    paths_65 = "".join(f"path-{i}|leaf-{i}\n" for i in range(65))
    leaves_33 = "wide|" + "|".join(f"l{i}" for i in range(33)) + "\n"
    return {
        "basic.txt": f"{INTERFACES}|state|speed\n{ROUTING}|peer-as\n{INTERFACES}|speed|mtu\n",
        "separators.txt": "|P||a|\n||\n\n P | a\nonly-path\n",
        "crlf_and_high_bytes.txt": "P|a\r\nP|\xc3\xa9t\xc3\xa9\r\nQ|last-without-newline",
        "too_many_paths.txt": paths_65 + "path-3|late-leaf\npath-64|never\n",
        "too_many_leaves.txt": leaves_33 + "wide|l0|l32\n",
    }


def window_call(width_byte, rings, entries, rows):
    """An input of fuzz_window_stats that makes a call the module accepts:
    a float64 ring of the width the byte chooses, each buffer contiguous
    (format as wanted, no twist, given strides, aligned), every output one
    entry per row."""
    plain = bytes([0, 2, 1, 0])  # wanted format, no twist, contiguous with strides, aligned
    out = bytes([width_byte, rings, 1]) + plain + bytes(entries) + bytes([1, len(rows)]) + plain + bytes(rows)
    return out + (bytes([1]) + plain) * 7


def window_seeds():
    ties_and_specials = [100 + i % 7 if i % 5 else i % 60 for i in range(300)]
    return {
        "window-64.bin": window_call(64, 2, ties_and_specials[:128], [1, 0, 1]),
        "wide-296.bin": window_call(250, 1, ties_and_specials[:296], [0, 0]),  # sorted row by row
    }


def write(folder, files):
    out = HERE / "seeds" / folder
    out.mkdir(parents=True, exist_ok=True)
    for name, content in files.items():
        (out / name).write_bytes(content if isinstance(content, bytes) else content.encode())


if __name__ == "__main__":
    write("kvgpb_decode", decoder_seeds())
    write("kvgpb_differential", differential_seeds())
    write("l2kmap_load", mapping_seeds())
    write("window_stats", window_seeds())
