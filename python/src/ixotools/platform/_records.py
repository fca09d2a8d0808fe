"""Records of the compiled-in types between their JSON form (as dicts) and
encoded items, through libixo_records: the codec's own rules, the ones the
quarn tool applies, not a second reading of them in Python."""
from __future__ import annotations

import ctypes
import functools
import json
from collections.abc import Mapping
from typing import Any

from . import _native
from ._errors import PlatformError, RecordError


@functools.cache
def _types() -> tuple[str, ...]:
    lib = _native.library("records")
    names = []
    for i in range(int(lib.ixo_records_type_count())):
        name: bytes | None = lib.ixo_records_type_name(i)
        if name is not None:
            names.append(name.decode())
    return tuple(names)


def record_types() -> list[str]:
    """The names of the record types, as the quarn tool accepts them."""
    return list(_types())


def check_type(type_name: str) -> bytes:
    """The type's name as a C string; ValueError for a type that does not
    exist, before anything is read or written."""
    if not isinstance(type_name, str):
        raise TypeError(f"a record type is named by a str, not {type(type_name).__name__}")
    if type_name not in _types():
        raise ValueError(f"unknown record type {type_name!r}; the types are {', '.join(_types())}")
    return type_name.encode()


def _plain(value: object) -> object:
    # Any mapping is written as an object, as a dict is.
    if isinstance(value, Mapping):
        return dict(value)
    raise TypeError(f"a {type(value).__name__} has no JSON form")


def _member_of(message: str, type_name: str, record: Mapping[str, Any]) -> str:
    # The codec writes "<member path>: <what>", the type's name standing for
    # the record itself and "JSON" for a malformed document; no <what> holds
    # ": ", while a member path may (an unknown member's name is the caller's).
    # A top-level member of either name is told apart by the record's keys.
    keys = record if isinstance(record, Mapping) else {}
    path, sep, _ = message.rpartition(": ")
    if not sep:
        return ""
    if message.startswith("JSON: ") and "JSON" not in keys:
        return ""
    if path == type_name and type_name not in keys:
        return ""
    return path


def encode(type_name: str, record: Mapping[str, Any]) -> bytes:
    """The encoded item of record, a dict in the JSON form of type_name.
    RecordError when it does not fit (ValueError for an unknown type);
    PlatformError when the codec fails otherwise."""
    c_type = check_type(type_name)
    try:
        document = json.dumps(record, ensure_ascii=False, allow_nan=False, default=_plain).encode()
    except (TypeError, ValueError) as e:  # a value with no JSON form, NaN, a lone surrogate
        raise RecordError(f"{type_name}: not representable as JSON: {e}") from None
    lib = _native.library("records")
    item = ctypes.c_void_p()
    length = ctypes.c_uint32()
    error = ctypes.create_string_buffer(_native.IXO_RECORDS_ERROR_SIZE)
    rc = int(lib.ixo_records_encode(c_type, document, len(document), ctypes.byref(item), ctypes.byref(length),
                                    error, len(error)))
    try:
        if rc != 0:
            message = error.value.decode("utf-8", "replace")
            if rc & 0xFFFFFFFF == _native.QOB_E_BAD_JSON:
                raise RecordError(message, _member_of(message, type_name, record))
            raise PlatformError(f"ixo_records_encode {type_name}", rc)
        return ctypes.string_at(item, length.value)
    finally:
        lib.ixo_records_free(item)


def decode(type_name: str, item: int | bytes | None, length: int, where: str) -> dict[str, Any]:
    """The JSON form, as a dict, of length bytes at item (an address or
    bytes) holding a record of type_name; PlatformError (naming where) when
    they do not decode as one."""
    c_type = check_type(type_name)
    lib = _native.library("records")
    text = ctypes.c_void_p()
    text_length = ctypes.c_size_t()
    error = ctypes.create_string_buffer(_native.IXO_RECORDS_ERROR_SIZE)
    rc = int(lib.ixo_records_decode(c_type, item, length, -1, ctypes.byref(text), ctypes.byref(text_length), error,
                                    len(error)))
    try:
        if rc != 0:
            raise PlatformError(f"ixo_records_decode {type_name} {where}", rc)
        decoded: dict[str, Any] = json.loads(ctypes.string_at(text, text_length.value))
        return decoded
    finally:
        lib.ixo_records_free(text)
