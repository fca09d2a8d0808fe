"""Which names (refused devices, refused users) the intake has already named
in its notes, so that a peer repeating itself is named once and then only
counted. The set is bounded: past its size, one more note says that further
names are counted without being named."""
from __future__ import annotations

from collections.abc import Hashable

NAMES_KEPT = 1000  # a thousand distinct names is an attack, not a mistake, and a few kilobytes


class SaidOnce:
    def __init__(self, kept: int = NAMES_KEPT) -> None:
        self._said: set[Hashable] = set()
        self._kept = kept
        self._full_said = False

    def first(self, name: Hashable) -> bool | None:
        """True: name it now, it is new. False: already named, or new past the
        bound once that was said. None: the first new name past the bound,
        for the caller to say once that further names are only counted."""
        if name in self._said:
            return False
        if len(self._said) < self._kept:
            self._said.add(name)
            return True
        if self._full_said:
            return False
        self._full_said = True
        return None
