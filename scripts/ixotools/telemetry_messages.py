"""Python classes for the telemetry schema, built from telemetry/telemetry.proto.

The schema file is the single source: protoc-c (installed by scripts/setup.sh)
compiles it to a descriptor set, from which the protobuf package makes the
message classes. No generated Python code is kept anywhere.
"""
import os
import subprocess
import tempfile
from pathlib import Path

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

PROTO = Path(__file__).resolve().parents[2] / "telemetry" / "telemetry.proto"


def _descriptor_set() -> descriptor_pb2.FileDescriptorSet:
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "telemetry.desc")
        subprocess.run(
            ["protoc-c", f"--descriptor_set_out={out}", f"-I{PROTO.parent}", PROTO.name],
            check=True, capture_output=True)
        fds = descriptor_pb2.FileDescriptorSet()
        with open(out, "rb") as f:
            fds.ParseFromString(f.read())
    return fds


def _classes():
    pool = descriptor_pool.DescriptorPool()
    for fd in _descriptor_set().file:
        pool.Add(fd)
    names = ["Telemetry", "TelemetryField", "TelemetryGPBTable", "TelemetryRowGPB"]
    return [message_factory.GetMessageClass(pool.FindMessageTypeByName(f"telemetry.{n}")) for n in names]


Telemetry, TelemetryField, TelemetryGPBTable, TelemetryRowGPB = _classes()


def leaf(name: str, value=None, kind: str | None = None) -> "TelemetryField":
    """A leaf node. kind names the value member ("uint64", "sint32", "string",
    "bytes", "bool", "double", "float", "uint32", "sint64"); without it the
    member follows the Python type: bool, int (uint64, or sint64 when
    negative), float (double), str, bytes. value None leaves the oneof unset."""
    f = TelemetryField(name=name)
    if value is None:
        return f
    if kind is None:
        if isinstance(value, bool):
            kind = "bool"
        elif isinstance(value, int):
            kind = "uint64" if value >= 0 else "sint64"
        elif isinstance(value, float):
            kind = "double"
        elif isinstance(value, bytes):
            kind = "bytes"
        else:
            kind = "string"
    setattr(f, f"{kind}_value", value)
    return f


def node(name: str, *children: "TelemetryField") -> "TelemetryField":
    """A container node with the given children."""
    f = TelemetryField(name=name)
    f.fields.extend(children)
    return f


def row(keys=(), content=()) -> "TelemetryField":
    """A GPB-KV row: a nameless node with a "keys" and a "content" child.
    keys and content are sequences of TelemetryField nodes; a dict of keys
    becomes leaves via leaf()."""
    if isinstance(keys, dict):
        keys = [leaf(k, v) for k, v in keys.items()]
    r = TelemetryField()
    r.fields.append(node("keys", *keys))
    r.fields.append(node("content", *content))
    return r


def message(encoding_path: str, rows=(), msg_timestamp: int = 0, collection_id: int = 0, **extra) -> "Telemetry":
    m = Telemetry(encoding_path=encoding_path, msg_timestamp=msg_timestamp, collection_id=collection_id, **extra)
    m.data_gpbkv.extend(rows)
    return m
