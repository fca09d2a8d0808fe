"""The subscriptions as the service sees them: one sensor group per encoding
path that sent data, with the cadence its messages arrive at, and the groups
whose collections stopped arriving.

A peer can name any number of paths, so the view is bounded twice: a path
silent for longer than it could plausibly come back from is forgotten (ten of
its cadences, and never before the engine's feature timeout, after which the
engine has forgotten its features anyway), and at most MAX_PATHS are kept, the
longest silent going first to make room. The paths are kept in the order they
last sent, so the longest silent is found at the front in constant time."""
from __future__ import annotations

import itertools
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import Any

# A path is missed when nothing came for this many of its cadences.
MISSED_AFTER_CADENCES = 3
# A path is forgotten when nothing came for this many of its cadences (and
# for at least the feature timeout): long after it showed as missed.
FORGOTTEN_AFTER_CADENCES = 10
# Paths kept at most: a device's real subscriptions are tens of paths, and
# the record of 4,096 stays a few hundred kilobytes.
MAX_PATHS = 4096
# Distinct collection times kept per path to estimate its cadence.
_KEPT_TIMES = 32


@dataclass
class _Path:
    subscription_id: int
    times: list[int] = field(default_factory=list)  # distinct message timestamps, newest last

    def observe(self, timestamp_ms: int) -> None:
        if not self.times or timestamp_ms > self.times[-1]:
            self.times.append(timestamp_ms)
            del self.times[:-_KEPT_TIMES]

    @property
    def cadence_ms(self) -> int:
        """The median gap between collections, to the nearest second."""
        gaps = sorted(b - a for a, b in itertools.pairwise(self.times))
        if not gaps:
            return 0
        return round(gaps[len(gaps) // 2] / 1000.0) * 1000


class Subscriptions:
    def __init__(self, forget_after_ms: int = 0, max_paths: int = MAX_PATHS) -> None:
        """forget_after_ms: the least silence after which a path is forgotten
        (the engine's feature timeout); 0 for ten cadences alone."""
        if max_paths < 1:
            raise ValueError(f"max_paths must be at least 1, got {max_paths}")
        self._paths: OrderedDict[str, _Path] = OrderedDict()
        self.newest_ms = 0
        self.forget_after_ms = forget_after_ms
        self.max_paths = max_paths
        self.forgotten = 0  # paths forgotten for their silence
        self.evicted = 0    # paths forgotten to keep at most max_paths
        self._next_id = 1

    def observe(self, encoding_path: str, timestamp_ms: int) -> bool:
        """Counts one message; True when the path is new (or was forgotten)."""
        self.newest_ms = max(self.newest_ms, timestamp_ms)
        path = self._paths.get(encoding_path)
        new = path is None
        if path is None:
            if len(self._paths) >= self.max_paths:
                self._paths.popitem(last=False)
                self.evicted += 1
            path = self._paths[encoding_path] = _Path(self._next_id)
            self._next_id += 1
        else:
            self._paths.move_to_end(encoding_path)
        path.observe(timestamp_ms)
        return new

    def __len__(self) -> int:
        return len(self._paths)

    def forget_silent(self) -> list[str]:
        """Forgets the paths silent for longer than their bound; their names."""
        gone = [name for name, p in self._paths.items()
                if (bound := self._forget_after(p)) and self._silence(p) > bound]
        for name in gone:
            del self._paths[name]
        self.forgotten += len(gone)
        return gone

    def _silence(self, p: _Path) -> int:
        return self.newest_ms - p.times[-1]

    def _forget_after(self, p: _Path) -> int:
        """0 when there is no bound: a path of one collection, without a feature timeout (the cap still holds)."""
        return max(FORGOTTEN_AFTER_CADENCES * p.cadence_ms, self.forget_after_ms)

    def missed(self) -> list[str]:
        return [name for name, p in self._paths.items()
                if p.cadence_ms and self._silence(p) > MISSED_AFTER_CADENCES * p.cadence_ms]

    def record(self) -> dict[str, Any]:
        """The ixo_subscription_info record, after forgetting the paths silent for too long."""
        self.forget_silent()

        def group(name: str, p: _Path) -> dict[str, Any]:
            return {"SensorGroupName": name, "SensorPaths": [
                {"SensorPath": name, "Cadence": min(p.cadence_ms, 0xFFFFFFFF), "IsImplicitlyAdded": 0,
                 "SubscriptionId": p.subscription_id}]}
        missed = set(self.missed())
        return {"SensorGroups": [group(n, p) for n, p in self._paths.items()],
                "MissedCollections": [group(n, p) for n, p in self._paths.items() if n in missed]}
