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
from dataclasses import dataclass, field
from types import TracebackType
from typing import Any, Self, cast

import numpy as np
import numpy.typing as npt

# pyixo holds one context per process, so the module itself is the handle:
# it is used directly, typed by its stub package, rather than passed around.
import pyixo

from .feature_names import NameTable, name_table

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


def readings() -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]]:
    """Every feature's value and timestamp, in index order, without the names."""
    return (np.frombuffer(pyixo.feature_values_uint64(), dtype=np.uint64),
            np.frombuffer(pyixo.feature_timestamps_uint64(), dtype=np.uint64))


def take_snapshot() -> Snapshot:
    """Reads the store's values and timestamps with one call each: no
    per-feature call, and no names unless they are asked for."""
    ixo = pyixo
    values, timestamps = readings()
    if len(values) != len(timestamps):
        raise RuntimeError(f"the store changed while it was read: {len(values)} values, {len(timestamps)} timestamps")
    generation = ixo.generation()
    return Snapshot(values=values, timestamps=timestamps, generation=generation, rounds=ixo.rounds(),
                    round_timestamp=ixo.last_round_timestamp(), last_timestamp=ixo.last_timestamp(),
                    name_table=name_table(generation, len(values)))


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


def stats_report() -> str:
    """print_stats()'s text; empty without a context."""
    return _captured_stdout(pyixo.print_stats)


def encpath_report() -> str:
    """print_encpath_stats()'s text; empty without a context."""
    return _captured_stdout(pyixo.print_encpath_stats)


# The engine the context belongs to: an engine whose context a newer one
# replaced must not destroy that newer context when it closes.
_owner: Engine | None = None


class Engine:
    """One pyixo context as a detection process drives it.

    pyixo holds one context per process, so creating an engine destroys any
    context there is, including another engine's; that engine is then closed.
    The leaf-to-key mapping is process-wide too: an engine sets it to its own
    file, or empties it when it has none, and empties it again on close."""

    def __init__(self, settings: Mapping[str, int] | None = None, mapping: str | None = None) -> None:
        global _owner  # noqa: PLW0603 - the context is one per process
        self._settings: dict[str, int] = {}
        self._mapping = mapping
        self._open = False
        if mapping is not None and not os.path.isfile(mapping):
            raise FileNotFoundError(f"leaf-to-key mapping file not found: {mapping}")
        ixo = pyixo
        if ixo.has_ctx():
            ixo.destroy_ctx()
        ixo.create_ctx()
        if not ixo.has_ctx():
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
        return self._open and _owner is self and pyixo.has_ctx()

    def _check(self) -> None:
        if not self._owns_context():
            raise RuntimeError("this engine is closed, or another engine has replaced its context")

    def feed(self, message: bytes) -> None:
        """Decodes one packed telemetry message into the store."""
        self._check()
        pyixo.process_gpbkv_data(message)

    def new_round(self) -> None:
        self._check()
        pyixo.new_round()

    def vacuum(self) -> bytearray | None:
        """Removes what the engine's rules remove; the mask of kept features
        (for realign) when something went, else None."""
        self._check()
        result = pyixo.vacuum()
        return None if result is None else result["mask"]

    def snapshot(self) -> Snapshot:
        self._check()
        return take_snapshot()

    def readings(self) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]]:
        """Values and timestamps only: cheaper than a snapshot when the names are not needed."""
        self._check()
        return readings()

    def generation(self) -> int:
        """Changes whenever features are created or removed, so that a caller
        knows when to look up its features' indices again."""
        self._check()
        return pyixo.generation()

    def name_parts(self, index: int) -> tuple[str, str, str]:
        """Feature index's encoding path, key tags and leaf path (nested names joined with "__")."""
        self._check()
        return pyixo.feature_encpath(index), pyixo.feature_kvp(index), pyixo.feature_leafpath(index)

    def switched_off_paths(self) -> list[str]:
        """The encoding paths the vacuum switched off (their features_limit is
        0): the engine ignores their messages from then on. Lists every path
        the engine knows, so it costs as many as there are."""
        self._check()
        return [entry["encpath"] for entry in pyixo.stats_encoding_path() if entry["features_limit"] == 0]

    def feature_count(self) -> int:
        self._check()
        return pyixo.num_features()

    def clear_features(self) -> None:
        """Drops every feature and every path's record: the only way the
        engine switches a path on again."""
        self._check()
        pyixo.clear_features()

    def stats(self) -> dict[str, int]:
        self._check()
        # Every member of the stub's TypedDict is an int.
        return cast(dict[str, int], dict(pyixo.get_stats()))

    def stats_report(self) -> str:
        self._check()
        return stats_report()

    def encpath_report(self) -> str:
        self._check()
        return encpath_report()

    def close(self) -> None:
        """Destroys the context if it is still this engine's; closing twice is harmless."""
        global _owner  # noqa: PLW0603 - the context is one per process
        if self._owns_context():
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
