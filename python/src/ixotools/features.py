"""A small typed layer over pyixo for detector authors: the whole feature
store as numpy arrays in one snapshot, per-feature arrays realigned by a
vacuum mask, the engine's text reports as strings, and one context driven as
the detection process drives it: the module's global context, or a
pyixo.Context of its own (many engines in one process).

It only combines pyixo's own methods; pyixo itself stays as it is.
"""
from __future__ import annotations

import ctypes
import os
import sys
import tempfile
import threading
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from types import TracebackType
from typing import Any, Self, cast

import numpy as np
import numpy.typing as npt
import pyixo

from .engine_handle import GLOBAL
from .feature_names import NameCache, NameTable, global_names

__all__ = ["Engine", "Snapshot", "encpath_report", "realign", "stats_report", "take_snapshot"]


# eq=False: the arrays make field-by-field equality ambiguous, so snapshots
# compare by identity.
@dataclass(frozen=True, eq=False)
class Snapshot:
    """Every feature of the store at one moment, in index order.

    The values and timestamps are copied when it is taken. The names and
    encoding paths are read once per generation of the store and shared by
    its snapshots (see feature_names), so they are not to be changed in
    place; the encoding paths are read on first use, so read them before
    the store's features change."""

    values: npt.NDArray[np.uint64]
    timestamps: npt.NDArray[np.uint64]   # milliseconds, as the messages carried them
    generation: int
    rounds: int
    round_timestamp: int
    last_timestamp: int
    name_table: NameTable = field(repr=False)

    @property
    def names(self) -> list[str]:
        return self.name_table.names

    @property
    def encoding_paths(self) -> list[str]:
        """"" for a feature stored without one."""
        return self.name_table.encoding_paths

    def __len__(self) -> int:
        return len(self.values)


def readings(ixo: pyixo.Context = GLOBAL) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]]:
    """Every feature's value and timestamp, in index order, without the names."""
    return (np.frombuffer(ixo.feature_values_uint64(), dtype=np.uint64),
            np.frombuffer(ixo.feature_timestamps_uint64(), dtype=np.uint64))


def take_snapshot(ixo: pyixo.Context = GLOBAL, names: NameCache | None = None) -> Snapshot:
    """Reads the store's values and timestamps with one call each: no
    per-feature call, and no names unless they are asked for. names: the
    context's cache of its newest name table (the global context's own by
    default)."""
    values, timestamps = readings(ixo)
    if len(values) != len(timestamps):
        raise RuntimeError(f"the store changed while it was read: {len(values)} values, {len(timestamps)} timestamps")
    generation = ixo.generation()
    return Snapshot(values=values, timestamps=timestamps, generation=generation, rounds=ixo.rounds(),
                    round_timestamp=ixo.last_round_timestamp(), last_timestamp=ixo.last_timestamp(),
                    name_table=_names_of(ixo, names).table(generation, len(values)))


def _names_of(ixo: pyixo.Context, names: NameCache | None) -> NameCache:
    if names is not None:
        return names
    return global_names() if ixo is GLOBAL else NameCache(ixo)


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
    global _libc  # noqa: PLW0603 - loaded once, on first use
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


def stats_report(ixo: pyixo.Context = GLOBAL) -> str:
    """print_stats()'s text; empty without a context."""
    return _captured_stdout(ixo.print_stats)


def encpath_report(ixo: pyixo.Context = GLOBAL) -> str:
    """print_encpath_stats()'s text; empty without a context."""
    return _captured_stdout(ixo.print_encpath_stats)


# The engine the context belongs to: an engine whose context a newer one
# replaced must not destroy that newer context when it closes.
_owner: Engine | None = None


class Engine:
    """One pyixo context as a detection process drives it.

    By default the module's global context: pyixo holds one per process, so
    creating such an engine destroys any global context there is, including
    another engine's; that engine is then closed. The leaf-to-key mapping is
    process-wide: such an engine sets it to its own file, or empties it when
    it has none, and empties it again on close.

    Given a context (pyixo.Context()), the engine drives that one instead and
    closes it when it closes; any number of them live side by side. It sets
    the process-wide mapping only when given a file, and leaves it on close,
    as the other engines of the process share it."""

    def __init__(self, settings: Mapping[str, int] | None = None, mapping: str | None = None,
                 context: pyixo.Context | None = None) -> None:
        global _owner  # noqa: PLW0603 - the global context is one per process
        self._settings: dict[str, int] = {}
        self._mapping = mapping
        self._open = False
        self._own_context = context is not None
        if mapping is not None and not os.path.isfile(mapping):
            raise FileNotFoundError(f"leaf-to-key mapping file not found: {mapping}")
        self._ixo: pyixo.Context = context if context is not None else GLOBAL
        self._names = NameCache(self._ixo) if context is not None else None
        ixo = self._ixo
        if context is None:
            if pyixo.has_ctx():
                pyixo.destroy_ctx()
            pyixo.create_ctx()
            if not pyixo.has_ctx():
                raise MemoryError("the engine could not create a context")
            _owner = self
        self._open = True
        try:
            for key, value in (settings or {}).items():
                try:
                    ixo.configure(key, value)
                except (ValueError, OverflowError, TypeError) as e:
                    raise ValueError(f"the engine refuses the setting {key}={value!r}") from e
                self._settings[key] = value
            if context is None or mapping is not None:
                pyixo.set_leaf_to_key_mapping(mapping)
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
        if self._own_context:
            return self._open
        return self._open and _owner is self and pyixo.has_ctx()

    def _check(self) -> None:
        if not self._owns_context():
            raise RuntimeError("this engine is closed, or another engine has replaced its context")

    def feed(self, message: bytes) -> None:
        """Decodes one packed telemetry message into the store."""
        self._check()
        self._ixo.process_gpbkv_data(message)

    def new_round(self) -> None:
        self._check()
        self._ixo.new_round()

    def vacuum(self) -> bytearray | None:
        """Removes what the engine's rules remove; the mask of kept features
        (for realign) when something went, else None."""
        self._check()
        result = self._ixo.vacuum()
        return None if result is None else result["mask"]

    def snapshot(self) -> Snapshot:
        self._check()
        return take_snapshot(self._ixo, self._names)

    def readings(self) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]]:
        """Values and timestamps only: cheaper than a snapshot when the names are not needed."""
        self._check()
        return readings(self._ixo)

    def generation(self) -> int:
        """Changes whenever features are created or removed, so that a caller
        knows when to look up its features' indices again."""
        self._check()
        return self._ixo.generation()

    def name_parts(self, index: int) -> tuple[str, str, str]:
        """Feature index's encoding path, key tags and leaf path (nested names joined with "__")."""
        self._check()
        ixo = self._ixo
        return ixo.feature_encpath(index), ixo.feature_kvp(index), ixo.feature_leafpath(index)

    def switched_off_paths(self) -> list[str]:
        """The encoding paths the vacuum switched off (their features_limit is
        0): the engine ignores their messages from then on. Lists every path
        the engine knows, so it costs as many as there are."""
        self._check()
        return [entry["encpath"] for entry in self._ixo.stats_encoding_path() if entry["features_limit"] == 0]

    def feature_count(self) -> int:
        self._check()
        return self._ixo.num_features()

    def clear_features(self) -> None:
        """Drops every feature and every path's record: the only way the
        engine switches a path on again."""
        self._check()
        self._ixo.clear_features()

    def stats(self) -> dict[str, int]:
        self._check()
        # Every member of the stub's TypedDict is an int.
        return cast(dict[str, int], dict(self._ixo.get_stats()))

    def stats_report(self) -> str:
        self._check()
        return stats_report(self._ixo)

    def encpath_report(self) -> str:
        self._check()
        return encpath_report(self._ixo)

    def close(self) -> None:
        """Destroys the context if it is still this engine's; closing twice is harmless."""
        global _owner  # noqa: PLW0603 - the global context is one per process
        if self._own_context:
            self._ixo.close()
        elif self._owns_context():
            pyixo.destroy_ctx()
            pyixo.set_leaf_to_key_mapping(None)
        if _owner is self:
            _owner = None
        self._open = False

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()
