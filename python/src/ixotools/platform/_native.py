"""The platform's shared libraries, loaded once per process with the
prototypes of their C interfaces.

A library is looked up in the folder IXO_LIB_DIR names when it is set (a
build tree's lib/ or an install tree's library folder), else by the system
loader, as an installed program finds it. libplok is loaded first: the other
libraries need it, and the loader then takes the one already loaded."""
from __future__ import annotations

import ctypes
import os
import threading

c_int32 = ctypes.c_int32
c_uint32 = ctypes.c_uint32
c_void_p = ctypes.c_void_p
c_char_p = ctypes.c_char_p

# quarn.h
QUARN_BIND_READ_ONLY = 2
QUARN_BIND_CREATE = 4
QUARN_KIND_VALUE = 1
QUARN_MAX_VALUE = 64 << 20
QUARN_E_NO_DATABASE = 0x8081C202
QUARN_E_BUSY = 0x8081C204
QUARN_E_NOT_FOUND = 0x8081C205
QUARN_E_READ_ONLY = 0x8081C207
QUARN_E_TOO_LARGE = 0x8081C209
QUARN_KIND_RECORD = 2
QUARN_VISIT = ctypes.CFUNCTYPE(c_int32, c_char_p, c_uint32, c_uint32, c_void_p)

# mirtel.h
MIRTEL_MAX_ARGS = 4
MIRTEL_E_NO_SPACE = 0x8081C407

# plok.h
QOB_E_INVALID = 0x8081C301
QOB_E_BAD_JSON = 0x8081C30A

# ixo_records.h
IXO_RECORDS_ERROR_SIZE = 512

_FILES = {
    "plok": "libplok.so",
    "quarn": "libquarn.so",
    "mirtel": "libmirtel.so",
    "records": "libixo_records.so",
}

_lock = threading.Lock()
_loaded: dict[str, ctypes.CDLL] = {}


def _declare(name: str, lib: ctypes.CDLL) -> None:
    p = ctypes.POINTER
    if name == "plok":
        lib.plok_strerror.argtypes = [c_int32]
        lib.plok_strerror.restype = c_char_p
    elif name == "quarn":
        lib._quarn_bind.argtypes = [p(c_void_p), c_char_p, c_uint32]
        lib.quarn_item_get.argtypes = [c_void_p, c_char_p, p(c_uint32), p(c_void_p), p(c_uint32), c_uint32]
        lib.quarn_item_set.argtypes = [c_void_p, c_char_p, c_uint32, c_void_p, c_uint32, c_uint32]
        lib.quarn_item_delete.argtypes = [c_void_p, c_char_p]
        lib.quarn_item_list.argtypes = [c_void_p, c_char_p, QUARN_VISIT, c_void_p]
        lib._quarn_unbind.argtypes = [c_void_p]
        lib.quarn_database_file.argtypes = [c_char_p, c_uint32]
        for f in ("_quarn_bind", "quarn_item_get", "quarn_item_set", "quarn_item_delete", "quarn_item_list",
                  "_quarn_unbind", "quarn_database_file"):
            getattr(lib, f).restype = c_int32
    elif name == "mirtel":
        lib.mirtel_open.argtypes = [c_char_p, p(c_void_p)]
        lib.mirtel_open.restype = c_int32
        lib.mirtel_write.argtypes = [c_void_p, ctypes.c_uint64, p(ctypes.c_uint64)]
        lib.mirtel_write.restype = c_int32
        lib.mirtel_close.argtypes = [c_void_p]
        lib.mirtel_close.restype = None
    elif name == "records":
        lib.ixo_records_type_count.argtypes = []
        lib.ixo_records_type_count.restype = c_uint32
        lib.ixo_records_type_name.argtypes = [c_uint32]
        lib.ixo_records_type_name.restype = c_char_p
        lib.ixo_records_encode.argtypes = [c_char_p, c_char_p, ctypes.c_size_t, p(c_void_p), p(c_uint32),
                                           p(ctypes.c_char), c_uint32]
        lib.ixo_records_encode.restype = c_int32
        lib.ixo_records_decode.argtypes = [c_char_p, c_void_p, c_uint32, c_int32, p(c_void_p), p(ctypes.c_size_t),
                                           p(ctypes.c_char), c_uint32]
        lib.ixo_records_decode.restype = c_int32
        lib.ixo_records_free.argtypes = [c_void_p]
        lib.ixo_records_free.restype = None


def _load(name: str) -> ctypes.CDLL:
    folder = os.environ.get("IXO_LIB_DIR", "")
    file = os.path.join(folder, _FILES[name]) if folder else _FILES[name]
    try:
        lib = ctypes.CDLL(file)
    except OSError as e:
        where = f"IXO_LIB_DIR={folder}" if folder else "the system loader's folders (IXO_LIB_DIR is not set)"
        raise OSError(f"cannot load the platform library {_FILES[name]} from {where}: {e}") from e
    _declare(name, lib)
    return lib


def library(name: str) -> ctypes.CDLL:
    """The loaded library "plok", "quarn", "mirtel" or "records"."""
    with _lock:
        lib = _loaded.get(name)
        if lib is None:
            if name != "plok" and "plok" not in _loaded:
                _loaded["plok"] = _load("plok")
            lib = _loaded[name] = _load(name)
        return lib


def load_libraries() -> None:
    """Loads every library now: a program that needs them all finds a
    missing one (an OSError naming it) before it starts, not midway."""
    for name in _FILES:
        library(name)


def _libc_free() -> ctypes._NamedFuncPointer:
    # The process's own free, so that buffers malloc'd by a library are freed
    # by the allocator that made them (the sanitizers' when preloaded).
    free = ctypes.CDLL(None).free
    free.argtypes = [c_void_p]
    free.restype = None
    return free


c_free = _libc_free()


def c_text(text: str, what: str) -> bytes:
    """text as a C string: UTF-8 (bytes that came from the platform as
    surrogate escapes go back as they were), refused when it holds a NUL,
    which would silently cut it."""
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a str, not {type(text).__name__}")
    if "\0" in text:
        raise ValueError(f"{what} holds a NUL character: {text!r}")
    return text.encode("utf-8", "surrogateescape")


def py_text(raw: bytes) -> str:
    """A C string from the platform as str; bytes that are not UTF-8 are kept
    as surrogate escapes, so that c_text gives them back unchanged."""
    return raw.decode("utf-8", "surrogateescape")
