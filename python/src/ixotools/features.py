"""A small typed layer over pyixo for detector authors: the whole feature
store as numpy arrays in one snapshot, per-feature arrays realigned by a
vacuum mask, the engine's text reports as strings, and one context driven as
the detection process drives it.

It only combines pyixo's own methods; pyixo itself stays as it is.
"""
from __future__ import annotations

import ctypes
import os
import sys
import tempfile
import threading
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from types import ModuleType, TracebackType
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["Engine", "Snapshot", "encpath_report", "realign", "stats_report", "take_snapshot"]


def _module(ixo: ModuleType | None) -> ModuleType:
    if ixo is not None:
        return ixo
    import pyixo
    return pyixo


# eq=False: the arrays make field-by-field equality ambiguous, so snapshots
# compare by identity.
@dataclass(frozen=True, eq=False)
class Snapshot:
    """Every feature of the store at one moment, in index order."""

    names: list[str]
    encoding_paths: list[str]            # "" for a feature stored without one
    values: npt.NDArray[np.uint64]
    timestamps: npt.NDArray[np.uint64]   # milliseconds, as the messages carried them
    generation: int
    rounds: int
    round_timestamp: int
    last_timestamp: int

    def __len__(self) -> int:
        return len(self.names)


def take_snapshot(ixo: ModuleType | None = None) -> Snapshot:
    """Reads the whole store with one call per kind of data: no per-feature call."""
    ixo = _module(ixo)
    names: list[str] = ixo.get_counter_flat_names()
    encoding_paths = [entry.get("enc_path", "") for entry in ixo.get_counter_metadata()]
    values = np.frombuffer(ixo.feature_values_uint64(), dtype=np.uint64)
    timestamps = np.frombuffer(ixo.feature_timestamps_uint64(), dtype=np.uint64)
    if not len(names) == len(encoding_paths) == len(values) == len(timestamps):
        raise RuntimeError(f"the store changed while it was read: {len(names)} names, {len(encoding_paths)} "
                           f"encoding paths, {len(values)} values, {len(timestamps)} timestamps")
    return Snapshot(names=names, encoding_paths=encoding_paths, values=values, timestamps=timestamps,
                    generation=ixo.generation(), rounds=ixo.rounds(), round_timestamp=ixo.last_round_timestamp(),
                    last_timestamp=ixo.last_timestamp())


def realign(mask: bytes | bytearray | npt.NDArray[Any], *arrays: npt.NDArray[Any]) -> list[npt.NDArray[Any]]:
    """Cuts per-feature arrays (first axis: the features as they were before a
    vacuum) down to the rows whose mask byte is 1, the features the vacuum
    kept; the survivors keep their order, as the store renumbers them."""
    if isinstance(mask, (bytes, bytearray)):
        keep = np.frombuffer(bytes(mask), dtype=np.uint8) == 1
    else:
        flat = np.asarray(mask)
        if flat.ndim != 1:
            raise ValueError(f"a vacuum mask is one-dimensional, this one has shape {flat.shape}")
        keep = flat == 1
    for position, array in enumerate(arrays):
        rows = array.shape[0] if array.ndim else None
        if rows != len(keep):
            raise ValueError(f"array {position} has {rows if rows is not None else 'no'} rows, "
                             f"the vacuum mask covers {len(keep)} features")
    return [array[keep] for array in arrays]


_libc: ctypes.CDLL | None = None
# fd 1 is one per process: two captures at once would swap each other's text.
_capture_lock = threading.Lock()


def _flush_c_stdio() -> None:
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None)
    _libc.fflush(None)


def _captured_stdout(call: Callable[[], object]) -> str:
    """What call writes to file descriptor 1, through C stdio or directly.

    The engine prints with C stdio, past sys.stdout, so a replaced sys.stdout
    (a notebook's) never sees it: the descriptor itself is pointed at a
    temporary file for the call, and put back afterwards whatever happens.
    Output other threads write to fd 1 meanwhile ends up in the text too."""
    with _capture_lock, tempfile.TemporaryFile() as sink:
        # Pending output belongs before the report, not inside it.
        for stream in (sys.stdout, sys.__stdout__):
            try:
                if stream is not None:
                    stream.flush()
            except (OSError, ValueError):
                pass  # a closed or broken stream has nothing to hand over
        _flush_c_stdio()
        try:
            saved: int | None = os.dup(1)
        except OSError:
            saved = None  # fd 1 was closed; it is closed again afterwards
        os.dup2(sink.fileno(), 1)
        try:
            call()
        finally:
            _flush_c_stdio()
            if saved is None:
                os.close(1)
            else:
                os.dup2(saved, 1)
                os.close(saved)
        sink.seek(0)
        return sink.read().decode("utf-8", errors="replace")


def stats_report(ixo: ModuleType | None = None) -> str:
    """print_stats()'s text; empty without a context."""
    return _captured_stdout(_module(ixo).print_stats)


def encpath_report(ixo: ModuleType | None = None) -> str:
    """print_encpath_stats()'s text; empty without a context."""
    return _captured_stdout(_module(ixo).print_encpath_stats)


# The engine each module's context belongs to: an engine whose context a
# newer one replaced must not destroy that newer context when it closes.
_owners: dict[int, Engine] = {}


class Engine:
    """One pyixo context as a detection process drives it.

    pyixo holds one context per process, so creating an engine destroys any
    context there is, including another engine's; that engine is then closed.
    The leaf-to-key mapping is process-wide too: an engine sets it to its own
    file, or empties it when it has none, and empties it again on close."""

    def __init__(self, settings: Mapping[str, int] | None = None, mapping: str | None = None,
                 ixo: ModuleType | None = None) -> None:
        self._ixo = _module(ixo)
        self._settings: dict[str, int] = {}
        self._mapping = mapping
        self._open = False
        if mapping is not None and not os.path.isfile(mapping):
            raise FileNotFoundError(f"leaf-to-key mapping file not found: {mapping}")
        ixo = self._ixo
        if ixo.has_ctx():
            ixo.destroy_ctx()
        ixo.create_ctx()
        if not ixo.has_ctx():
            raise MemoryError("the engine could not create a context")
        _owners[id(ixo)] = self
        self._open = True
        try:
            for key, value in (settings or {}).items():
                try:
                    ixo.configure(key, value)
                except (ValueError, OverflowError, TypeError) as e:
                    raise ValueError(f"the engine refuses the setting {key}={value!r}") from e
                self._settings[key] = value
            ixo.set_leaf_to_key_mapping(mapping)
        except BaseException:
            self.close()
            raise

    @property
    def settings(self) -> dict[str, int]:
        """The settings applied, in the order they were applied (a copy)."""
        return dict(self._settings)

    @property
    def mapping(self) -> str | None:
        return self._mapping

    @property
    def closed(self) -> bool:
        return not self._owns_context()

    def _owns_context(self) -> bool:
        return self._open and _owners.get(id(self._ixo)) is self and bool(self._ixo.has_ctx())

    def _live(self) -> ModuleType:
        if not self._owns_context():
            raise RuntimeError("this engine is closed, or another engine has replaced its context")
        return self._ixo

    def feed(self, message: bytes) -> None:
        """Decodes one packed telemetry message into the store."""
        self._live().process_gpbkv_data(message)

    def new_round(self) -> None:
        self._live().new_round()

    def vacuum(self) -> bytearray | None:
        """Removes what the engine's rules remove; the mask of kept features
        (for realign) when something went, else None."""
        result = self._live().vacuum()
        return None if result is None else result["mask"]

    def snapshot(self) -> Snapshot:
        return take_snapshot(self._live())

    def stats(self) -> dict[str, int]:
        return dict(self._live().get_stats())

    def stats_report(self) -> str:
        return stats_report(self._live())

    def encpath_report(self) -> str:
        return encpath_report(self._live())

    def close(self) -> None:
        """Destroys the context if it is still this engine's; closing twice is harmless."""
        if self._owns_context():
            self._ixo.destroy_ctx()
            self._ixo.set_leaf_to_key_mapping(None)
        if _owners.get(id(self._ixo)) is self:
            del _owners[id(self._ixo)]
        self._open = False

    def __enter__(self) -> Engine:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()
