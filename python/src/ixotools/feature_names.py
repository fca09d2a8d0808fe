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

__all__ = ["NameTable", "name_table"]


class NameTable:
    """The names of the features of the store at `generation`, in index order."""

    def __init__(self, generation: int, names: list[str]) -> None:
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
            paths = [entry.get("enc_path", "") for entry in pyixo.get_counter_metadata()]
            _check_count(len(paths), "encoding paths", len(self.names))
            self._encoding_paths = paths
        return self._encoding_paths

    def is_current(self) -> bool:
        return pyixo.generation() == self.generation and pyixo.num_features() == len(self.names)


def _check_count(read: int, what: str, features: int) -> None:
    if read != features:
        raise RuntimeError(f"the store changed while it was read: {read} {what} for {features} features")


_newest: NameTable | None = None


def name_table(generation: int, count: int) -> NameTable:
    """The table of the store at this generation, holding `count` features:
    the one already made while the store stays there, else a new one."""
    global _newest  # noqa: PLW0603 - one store per process, so one newest table
    if _newest is None or _newest.generation != generation or len(_newest.names) != count:
        names = pyixo.get_counter_flat_names()
        _check_count(len(names), "names", count)
        _newest = NameTable(generation, names)
    return _newest
