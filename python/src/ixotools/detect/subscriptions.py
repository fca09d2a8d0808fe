"""The subscriptions as the service sees them: one sensor group per encoding
path that sent data, with the cadence its messages arrive at, and the groups
whose collections stopped arriving."""
from __future__ import annotations

import itertools
from dataclasses import dataclass, field
from typing import Any

# A path is missed when nothing came for this many of its cadences.
MISSED_AFTER_CADENCES = 3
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
    def __init__(self) -> None:
        self._paths: dict[str, _Path] = {}
        self.newest_ms = 0

    def observe(self, encoding_path: str, timestamp_ms: int) -> bool:
        """Counts one message; True when the path is new."""
        self.newest_ms = max(self.newest_ms, timestamp_ms)
        path = self._paths.get(encoding_path)
        new = path is None
        if path is None:
            path = self._paths[encoding_path] = _Path(len(self._paths) + 1)
        path.observe(timestamp_ms)
        return new

    def __len__(self) -> int:
        return len(self._paths)

    def missed(self) -> list[str]:
        return [name for name, p in self._paths.items()
                if p.cadence_ms and self.newest_ms - p.times[-1] > MISSED_AFTER_CADENCES * p.cadence_ms]

    def record(self) -> dict[str, Any]:
        """The ixo_subscription_info record."""
        def group(name: str, p: _Path) -> dict[str, Any]:
            return {"SensorGroupName": name, "SensorPaths": [
                {"SensorPath": name, "Cadence": min(p.cadence_ms, 0xFFFFFFFF), "IsImplicitlyAdded": 0,
                 "SubscriptionId": p.subscription_id}]}
        missed = set(self.missed())
        return {"SensorGroups": [group(n, p) for n, p in self._paths.items()],
                "MissedCollections": [group(n, p) for n, p in self._paths.items() if n in missed]}
