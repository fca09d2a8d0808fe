"""The store's feature names and encoding paths, read from the engine once per
generation and shared by every snapshot of that generation.

Reading them costs one string (and, for the encoding paths, one dict) per
feature, far more than a round's values: a round whose store did not change
should not pay it again. The generation is a hash chained over the created
features' hashes in index order, so an equal generation means the same
features at the same indices (a vacuum or a clear starts the chain over
from the survivors), and the table of the newest generation stays valid
until the generation moves.

The names are read when a table is made, so that a snapshot still names
its features after the store moved on (a caller compares the store before
and after a vacuum so). The encoding paths, which the service's detector
never reads, are read on first use: read after the store's features
changed, they raise rather than hand out the paths of other features. Not
thread-safe; the engine is driven from one thread."""
from __future__ import annotations

import pyixo

from .engine_handle import GLOBAL

__all__ = ["NameCache", "NameTable", "global_names"]


class NameTable:
    """The names of the features of the store at `generation`, in index order."""

    def __init__(self, ixo: pyixo.Context, generation: int, names: list[str]) -> None:
        self._ixo = ixo
        self.generation = generation
        self.names = names
        self._encoding_paths: list[str] | None = None

    @property
    def encoding_paths(self) -> list[str]:
        """"" for a feature stored without one."""
        if self._encoding_paths is None:
            if not self.is_current():
                raise RuntimeError("the store's features changed after this snapshot was taken, so its encoding "
                                   "paths can no longer be read: read them before features are created or removed")
            paths = [entry.get("enc_path", "") for entry in self._ixo.get_counter_metadata()]
            _check_count(len(paths), "encoding paths", len(self.names))
            self._encoding_paths = paths
        return self._encoding_paths

    def is_current(self) -> bool:
        return self._ixo.generation() == self.generation and self._ixo.num_features() == len(self.names)


def _check_count(read: int, what: str, features: int) -> None:
    if read != features:
        raise RuntimeError(f"the store changed while it was read: {read} {what} for {features} features")


class NameCache:
    """The newest table of one engine context's store."""

    def __init__(self, ixo: pyixo.Context) -> None:
        self._ixo = ixo
        self._newest: NameTable | None = None

    def table(self, generation: int, count: int) -> NameTable:
        """The table of the store at this generation, holding `count`
        features: the one already made while the store stays there, else a
        new one."""
        newest = self._newest
        if newest is None or newest.generation != generation or len(newest.names) != count:
            names = self._ixo.get_counter_flat_names()
            _check_count(len(names), "names", count)
            newest = self._newest = NameTable(self._ixo, generation, names)
        return newest


_global_names = NameCache(GLOBAL)


def global_names() -> NameCache:
    """The global context's cache: one per process, as that context is."""
    return _global_names
