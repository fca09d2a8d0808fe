"""Python classes for the telemetry schema of telemetry/telemetry.proto.

The schema is declared here a second time, with the protobuf package's own
descriptor messages, so that importing the tools needs no schema compiler and
no checkout. tests/python/test_telemetry_schema.py holds this declaration
against the descriptor set that the C build compiles from the .proto file, so
the two cannot drift apart unnoticed.
"""
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any, overload

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from google.protobuf.message import Message

PACKAGE = "telemetry"
FILE_NAME = "telemetry.proto"

_FIELD = descriptor_pb2.FieldDescriptorProto

# Per message, its fields in the order the .proto file declares them:
# (name, number, type, oneof). The type is a scalar type name or a message of
# this file; "repeated " before it makes the field repeated.
_MESSAGES: dict[str, list[tuple[str, int, str, str | None]]] = {
    "Telemetry": [
        ("node_id_str", 1, "string", "node_identifier"),
        ("subscription_id_str", 3, "string", "subscription_identifier"),
        ("encoding_path", 6, "string", None),
        ("model_version", 7, "string", None),
        ("collection_id", 8, "uint64", None),
        ("collection_start_time", 9, "uint64", None),
        ("msg_timestamp", 10, "uint64", None),
        ("data_gpbkv", 11, "repeated TelemetryField", None),
        ("data_gpb", 12, "TelemetryGPBTable", None),
        ("collection_end_time", 13, "uint64", None),
    ],
    "TelemetryField": [
        ("timestamp", 1, "uint64", None),
        ("name", 2, "string", None),
        ("bytes_value", 4, "bytes", "typed_value"),
        ("string_value", 5, "string", "typed_value"),
        ("bool_value", 6, "bool", "typed_value"),
        ("uint32_value", 7, "uint32", "typed_value"),
        ("uint64_value", 8, "uint64", "typed_value"),
        ("sint32_value", 9, "sint32", "typed_value"),
        ("sint64_value", 10, "sint64", "typed_value"),
        ("double_value", 11, "double", "typed_value"),
        ("float_value", 12, "float", "typed_value"),
        ("fields", 15, "repeated TelemetryField", None),
        ("delete", 16, "bool", None),
    ],
    "TelemetryGPBTable": [
        ("row", 1, "repeated TelemetryRowGPB", None),
    ],
    "TelemetryRowGPB": [
        ("timestamp", 1, "uint64", None),
        ("keys", 10, "bytes", None),
        ("content", 11, "bytes", None),
    ],
}


def _json_name(name: str) -> str:
    """The JSON name the compiler writes into its descriptor sets (each
    underscore dropped, the letter after it upper-cased); declared too, so
    that the two descriptions compare whole."""
    head, *rest = name.split("_")
    return head + "".join(word[:1].upper() + word[1:] for word in rest)


def _add_field(owner: descriptor_pb2.DescriptorProto, name: str, number: int, kind: str,
               oneof: str | None) -> None:
    repeated = kind.startswith("repeated ")
    kind = kind.removeprefix("repeated ")
    field = owner.field.add(name=name, number=number, json_name=_json_name(name),
                              label=_FIELD.LABEL_REPEATED if repeated else _FIELD.LABEL_OPTIONAL)
    if kind in _MESSAGES:
        field.type = _FIELD.TYPE_MESSAGE
        field.type_name = f".{PACKAGE}.{kind}"
    else:
        field.type = _FIELD.Type.Value(f"TYPE_{kind.upper()}")
    if oneof is not None:
        oneofs = [decl.name for decl in owner.oneof_decl]
        if oneof not in oneofs:
            owner.oneof_decl.add(name=oneof)
            oneofs.append(oneof)
        field.oneof_index = oneofs.index(oneof)


def file_descriptor() -> descriptor_pb2.FileDescriptorProto:
    """The schema file as the compiler describes it in a descriptor set."""
    proto = descriptor_pb2.FileDescriptorProto(name=FILE_NAME, package=PACKAGE, syntax="proto3")
    for message_name, fields in _MESSAGES.items():
        owner = proto.message_type.add(name=message_name)
        for field in fields:
            _add_field(owner, *field)
    return proto


def _classes() -> list[type[Message]]:
    # A private pool: the application may load another schema into the
    # default one under the same names.
    pool = descriptor_pool.DescriptorPool()
    pool.Add(file_descriptor())
    names = ["Telemetry", "TelemetryField", "TelemetryGPBTable", "TelemetryRowGPB"]
    return [message_factory.GetMessageClass(pool.FindMessageTypeByName(f"{PACKAGE}.{n}")) for n in names]


if TYPE_CHECKING:
    # The classes are made when the module loads; to a type checker they are
    # protobuf messages whose fields it cannot name.
    class _SchemaMessage(Message):
        def __init__(self, **fields: Any) -> None: ...
        def __getattr__(self, name: str) -> Any: ...
        def __setattr__(self, name: str, value: Any) -> None: ...

    class Telemetry(_SchemaMessage): ...
    class TelemetryField(_SchemaMessage): ...
    class TelemetryGPBTable(_SchemaMessage): ...
    class TelemetryRowGPB(_SchemaMessage): ...
else:
    Telemetry, TelemetryField, TelemetryGPBTable, TelemetryRowGPB = _classes()

# What a leaf can hold, one member of the typed_value oneof.
LeafValue = bool | int | float | str | bytes


def leaf(name: str, value: LeafValue | None = None, kind: str | None = None) -> "TelemetryField":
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


# Two signatures, so that a type checker reads a dict of keys as a mapping and
# not as an iterable of its key names.
@overload
def row(keys: Mapping[str, LeafValue], content: Iterable[TelemetryField] = ()) -> TelemetryField: ...
@overload
def row(keys: Iterable[TelemetryField] = (), content: Iterable[TelemetryField] = ()) -> TelemetryField: ...


def row(keys: Iterable[TelemetryField] | Mapping[str, LeafValue] = (),
        content: Iterable[TelemetryField] = ()) -> TelemetryField:
    """A GPB-KV row: a nameless node with a "keys" and a "content" child.
    keys and content are sequences of TelemetryField nodes; a mapping of keys
    becomes leaves via leaf()."""
    if isinstance(keys, Mapping):
        keys = [leaf(k, v) for k, v in keys.items()]
    r = TelemetryField()
    r.fields.append(node("keys", *keys))
    r.fields.append(node("content", *content))
    return r


def message(encoding_path: str, rows: "Iterable[TelemetryField]" = (), msg_timestamp: int = 0, collection_id: int = 0,
            **extra: object) -> "Telemetry":
    m = Telemetry(encoding_path=encoding_path, msg_timestamp=msg_timestamp, collection_id=collection_id, **extra)
    m.data_gpbkv.extend(rows)
    return m
