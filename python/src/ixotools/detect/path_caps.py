"""What the service says about the engine's caps: an encoding path the
vacuum switched off (it reached max_features_per_path; the engine ignores
it from then on) and the store reaching max_features (new features are
dropped). The engine keeps both silent; the service reads them after each
vacuum (the path list costs one entry per path, so never per message) and
says so in the log, the trace's ixo/errors, the status line and the metrics.

The engine cannot switch one path on again: only clearing its whole store
does. With a re-enable delay, a path switched off for that long makes the
service clear the store, which forgets every feature's history."""
from __future__ import annotations

import logging

from ..features import Engine
from .trace_points import Tracer

_log = logging.getLogger(__name__)

# The engine's defaults, for a service that does not set them.
DEFAULT_MAX_FEATURES_PER_PATH = 100_000
DEFAULT_MAX_FEATURES = 1_000_000


class PathCaps:
    def __init__(self, engine: Engine, tracer: Tracer, reenable_after_ms: int = 0) -> None:
        self.engine = engine
        self.tracer = tracer
        self.reenable_after_ms = reenable_after_ms  # 0: never
        settings = engine.settings
        self.max_per_path = settings.get("max_features_per_path", DEFAULT_MAX_FEATURES_PER_PATH)
        self.max_features = settings.get("max_features", DEFAULT_MAX_FEATURES)
        self.off: dict[str, int] = {}  # switched-off path: the round time it was found so
        self.switched_off = 0          # paths switched off, ever
        self.reenabled = 0             # times the store was cleared to switch paths on again
        self.at_cap = False            # the store holds max_features now
        self.cap_reached = 0           # times it came to hold them
        self._expired_before = 0

    def expired_since(self) -> int:
        """Features the engine's timeout removed since the last call (the
        rest of what a vacuum removes went with switched-off paths)."""
        total = self.engine.stats()["feature_timeout"]
        expired, self._expired_before = total - self._expired_before, total
        return expired

    def after_vacuum(self, tick_ms: int) -> None:
        for path in self.engine.switched_off_paths():
            if path not in self.off:
                self.off[path] = tick_ms
                self.switched_off += 1
                self._say(f"encoding path {path} switched off: it reached {self.max_per_path} features "
                          "(max_features_per_path); its messages are ignored from now on")

    def after_round(self, features: int) -> None:
        at_cap = features >= self.max_features
        if at_cap and not self.at_cap:
            self.cap_reached += 1
            self._say(f"the engine holds {features} features, its cap (max_features): the features of new "
                      "paths and keys are dropped until some expire")
        self.at_cap = at_cap

    def reenable_due(self, tick_ms: int) -> bool:
        """A path has been switched off for the re-enable delay."""
        return bool(self.reenable_after_ms) and any(tick_ms - since >= self.reenable_after_ms
                                                    for since in self.off.values())

    def reenabled_by_clearing(self) -> None:
        """The store was cleared: every path is on again."""
        paths = ", ".join(sorted(self.off))
        self.off.clear()
        self.reenabled += 1
        self._expired_before = self.engine.stats()["feature_timeout"]
        text = (f"switched-off encoding paths on again after {self.reenable_after_ms // 1000} s ({paths}): the "
                "engine's store was cleared, so every feature starts its history afresh")
        self.tracer.info(text)
        _log.warning("%s", text)

    def _say(self, text: str) -> None:
        self.tracer.error(text)
        _log.warning("%s", text)
