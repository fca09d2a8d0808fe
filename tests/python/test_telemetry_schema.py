"""The tools' own declaration of the telemetry schema against the descriptor
set that the C build compiles from telemetry/telemetry.proto: a field number,
type, label or oneof that differs in either place would have the tools write
messages the engine reads differently."""
import difflib

import pytest
from google.protobuf import descriptor_pb2

from conftest import build
from ixotools import telemetry_messages
from ixotools.telemetry_messages import Telemetry


def compiled_schema() -> descriptor_pb2.FileDescriptorProto:
    fds = descriptor_pb2.FileDescriptorSet.FromString((build / "telemetry" / "telemetry.desc").read_bytes())
    (proto,) = fds.file
    return proto


def loaded_schema() -> descriptor_pb2.FileDescriptorProto:
    proto = descriptor_pb2.FileDescriptorProto()
    Telemetry.DESCRIPTOR.file.CopyToProto(proto)
    return proto


# The declaration itself, and what the message classes were really made from.
@pytest.mark.parametrize("python_schema", [telemetry_messages.file_descriptor, loaded_schema],
                         ids=["declared", "loaded"])
def test_python_schema_is_the_compiled_one(python_schema):
    # Whole messages, nothing cleared: the compiler writes no source info
    # into the set, and the JSON names it adds are declared in Python too.
    ours, compiled = python_schema(), compiled_schema()
    assert ours == compiled, "\n".join(difflib.unified_diff(
        str(compiled).splitlines(), str(ours).splitlines(), "compiled", "python", lineterm=""))


def test_the_header_reader_declares_the_telemetry_top_level_as_it_is():
    """The header reader's own message type must give every field it names the
    number and wire type of the telemetry message's field of that name, or it
    would read another field (or none) without any error."""
    from google.protobuf.descriptor import FieldDescriptor as F

    from ixotools.telemetry_top_pb2 import TelemetryTop
    # Length-delimited types read alike on the wire: strings, bytes and messages.
    wire = {F.TYPE_STRING: "len", F.TYPE_BYTES: "len", F.TYPE_MESSAGE: "len", F.TYPE_UINT64: "varint"}
    full = Telemetry.DESCRIPTOR.fields_by_name
    for field in TelemetryTop.DESCRIPTOR.fields:
        assert field.name in full, field.name
        assert (field.number, wire[field.type], field.is_repeated) == (
            full[field.name].number, wire[full[field.name].type], full[field.name].is_repeated), field.name
