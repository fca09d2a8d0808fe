"""The one set of defaults that ixo-replay and ixo-detect share, and the one
KEY=VALUE parser for engine settings, so that a replay shows the features
the detection service sees (float readings, expiry) and both tools read
settings alike.

Settings given on the command line go over the defaults key by key: a tool
run with feature_timeout=15000 still keeps float features.

The store's limits are the service's own, not the engine's (100,000
features per encoding path, 1,000,000 in all): a large router sends all its
interfaces on one path (3,704 interfaces of 27 leaves already pass 100,000),
and a path that reaches its limit is switched off whole at the next vacuum.
So one path may fill the store, and the store holds a million features with
a quarter to spare for the features of rows that went away, which stay until
they expire. A path that alone fills the store is still switched off, and
said: it is far more likely a runaway key than a router. An operator who
lowers max_features alone keeps the per-path limit above it, so that the
store's cap, not a path's, is what binds."""
from __future__ import annotations

import argparse
from collections.abc import Iterable, Mapping

DEFAULT_MAX_FEATURES = 1_250_000  # and per path (see above)
# Features that see no sample for two minutes expire; readings sent as
# doubles (temperatures, power) become features too.
DEFAULT_ENGINE_SETTINGS: Mapping[str, int] = {"feature_timeout": 120_000, "float_features": 1,
                                              "max_features": DEFAULT_MAX_FEATURES,
                                              "max_features_per_path": DEFAULT_MAX_FEATURES}
DEFAULT_CADENCE_SECONDS = 30.0
DEFAULT_VACUUM_EVERY = 4  # rounds between vacuums


def parse_setting(text: str) -> tuple[str, int]:
    """KEY=INTEGER, the integer in any base Python reads (0x10, 0o20, 16)."""
    key, sep, value = text.partition("=")
    try:
        if not key or not sep:
            raise ValueError
        return key, int(value, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected KEY=INTEGER, got {text!r}") from None


def engine_settings(given: Iterable[tuple[str, int]]) -> dict[str, int]:
    """The defaults with the given settings over them; a key given twice
    takes its last value."""
    return {**DEFAULT_ENGINE_SETTINGS, **dict(given)}


def settings_text(settings: Mapping[str, int]) -> str:
    return " ".join(f"{key}={value}" for key, value in settings.items()) or "none"
