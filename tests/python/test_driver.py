"""The engine driver that the replay, the service and the plot share: rounds
on the telemetry's clock or the wall clock, vacuums every N rounds with the
caller's per-feature state following the store, the timestamp gate in front
of the engine; and the one set of defaults and KEY=VALUE parser."""
import argparse

import numpy as np
import pyixo
import pytest

from ixotools import replay
from ixotools.detect import cli
from ixotools.driver import ClockMode, Driver, DriverEvents, DriverSettings
from ixotools.features import Engine
from ixotools.settings import DEFAULT_ENGINE_SETTINGS, engine_settings, parse_setting
from ixotools.telemetry_messages import leaf, message, row

C = 30_000
T = 1_700_000_010_000  # a tick


def sample(ts, **leaves):
    return message("p", [row({"k": "v"}, [leaf(n, v) for n, v in leaves.items()])],
                   msg_timestamp=ts).SerializeToString()


class Heard(DriverEvents):
    """Everything the driver told, in order."""

    def __init__(self):
        self.log = []

    def message_taken(self, message, header):
        self.log.append(("taken", header.msg_timestamp))

    def message_held(self, header, clock_ms):
        self.log.append(("held", header.msg_timestamp))

    def message_dropped(self, header):
        self.log.append(("dropped", header.msg_timestamp))

    def clock_moved(self, from_ms, to_ms, messages):
        self.log.append(("moved", to_ms, messages))

    def ticks_skipped(self, count, up_to_ms):
        self.log.append(("skipped", count))

    def round_closed(self, closed):
        self.log.append(("round", closed.number, closed.tick_ms, closed.removed, closed.snapshot.names))

    def rounds(self):
        return [entry[1:] for entry in self.log if entry[0] == "round"]


class NamesState:
    """Per-feature state that is just each feature's name, as the driver realigns it."""

    def __init__(self):
        self.names = np.array([], dtype=object)

    def look(self, names):
        self.names = np.concatenate([self.names, np.array(names[len(self.names):], dtype=object)])

    def realign(self, mask):
        keep = np.frombuffer(bytes(mask), np.uint8).astype(bool)
        self.names = self.names[keep[:len(self.names)]]


@pytest.fixture
def drive(fresh_engine):
    def make(settings=None, events=None):
        return Driver(fresh_engine, settings or DriverSettings(cadence_ms=C), events or Heard())
    return make


@pytest.fixture(params=["global context", "own context"])
def fresh_engine(request):
    """The driver runs alike on the module's context and on one of its own."""
    context = pyixo.Context() if request.param == "own context" else None
    with Engine({"feature_timeout": 25_000}, context=context) as engine:
        yield engine


def test_telemetry_rounds_close_at_the_ticks_the_messages_pass_after_the_gate_starts(drive):
    heard = Heard()
    driver = drive(events=heard)
    for s in range(0, 100, 10):
        driver.feed(sample(T + s * 1000, a=s))
    # The first three agree and start the clock at T + 20 s; the next ticks are T + 30 s, + 60 s, + 90 s.
    assert [r[:2] for r in heard.rounds()] == [(1, T + 30_000), (2, T + 60_000), (3, T + 90_000)]
    assert heard.log[:4] == [("held", T), ("held", T + 10_000), ("taken", T), ("taken", T + 10_000)]
    assert driver.clock_ms == T + 90_000
    driver.tick(T + 10 * C)  # the telemetry clock ignores the wall
    assert len(heard.rounds()) == 3


def test_vacuum_every_n_rounds_and_the_followed_state_keeps_to_the_store(drive):
    heard = Heard()
    driver = drive(DriverSettings(cadence_ms=C, vacuum_every=2), heard)
    state = NamesState()
    driver.follow(state)
    checked = []

    def check(closed):
        Heard.round_closed(heard, closed)
        assert state.names.tolist() == closed.snapshot.names[:len(state.names)]
        state.look(closed.snapshot.names)
        checked.append(closed.number)
    heard.round_closed = check
    # b stops at 40 s and expires (25 s timeout); c appears at 70 s.
    for s in range(0, 200, 10):
        leaves = {"a": s, **({"b": s} if s < 40 else {}), **({"c": s} if s >= 70 else {})}
        driver.feed(sample(T + s * 1000, **leaves))
    removed = {number: gone for number, _, gone, _ in heard.rounds()}
    assert checked == sorted(removed) and len(checked) >= 5
    assert [n for n, gone in removed.items() if gone] == [2]
    assert all(not gone for n, gone in removed.items() if n % 2)
    assert state.names.tolist() == ["p[k=v]a", "p[k=v]c"]


def test_wall_clock_rounds_close_only_at_ticks_and_a_silence_skips_idle_ticks(drive):
    heard = Heard()
    driver = drive(DriverSettings(cadence_ms=C, clock=ClockMode.WALL), heard)
    for s in range(0, 200, 10):
        driver.feed(sample(T + s * 1000, a=s))
    assert heard.rounds() == []
    driver.tick(5)             # starts the wall clock: ticks from 30 000 on
    driver.tick(C - 1)
    assert heard.rounds() == []
    driver.tick(2 * C)
    assert [r[:2] for r in heard.rounds()] == [(1, C), (2, 2 * C)]
    driver.tick(100 * C)       # a long stop: 16 rounds, the rest skipped
    assert len(heard.rounds()) == 18 and heard.log[-1] == ("skipped", 98 - 16)


def test_a_timestamp_far_off_reaches_neither_engine_nor_clock_and_is_dropped_at_the_end(drive, fresh_engine):
    heard = Heard()
    driver = drive(events=heard)
    far = T + 3652 * 86_400_000
    for s in (0, 10, 20, 30):
        driver.feed(sample(T + s * 1000, a=s))
    driver.feed(sample(far, a=99))
    assert fresh_engine.snapshot().values.tolist() == [30]
    assert driver.clock_ms == T + 30_000
    driver.close()
    assert heard.log[-2:] == [("held", far), ("dropped", far)]


SETTINGS = {
    "decimal": ("max_features=100", ("max_features", 100)),
    "hexadecimal": ("feature_timeout=0x3a98", ("feature_timeout", 15_000)),
    "underscores": ("feature_timeout=120_000", ("feature_timeout", 120_000)),
    "negative": ("max_features=-1", ("max_features", -1)),
}


@pytest.mark.parametrize("text, parsed", SETTINGS.values(), ids=SETTINGS.keys())
def test_setting_parser_reads_integers_in_any_base(text, parsed):
    assert parse_setting(text) == parsed


@pytest.mark.parametrize("text", ["feature_timeout", "=5", "feature_timeout=", "feature_timeout=ten",
                                  "feature_timeout=1.5", "feature_timeout=010"])
def test_setting_parser_refuses_what_is_not_key_equals_integer(text):
    with pytest.raises(argparse.ArgumentTypeError, match="KEY=INTEGER"):
        parse_setting(text)


# Given settings, and what they change of the defaults.
GIVEN_SETTINGS = {
    "none": ([], {}),
    "a key given twice": ([("feature_timeout", 1), ("feature_timeout", 2)], {"feature_timeout": 2}),
    "the store's limit alone": ([("max_features", 9)], {"max_features": 9}),
    "both limits": ([("max_features_per_path", 3), ("max_features", 9)],
                    {"max_features": 9, "max_features_per_path": 3}),
    "the per-path limit alone": ([("max_features_per_path", 3)], {"max_features_per_path": 3}),
}


@pytest.mark.parametrize("given, changed", GIVEN_SETTINGS.values(), ids=GIVEN_SETTINGS.keys())
def test_given_settings_go_over_the_defaults_key_by_key(given, changed):
    assert DEFAULT_ENGINE_SETTINGS["max_features"] > 1_000_000  # a million-feature router fits
    assert DEFAULT_ENGINE_SETTINGS["max_features_per_path"] == DEFAULT_ENGINE_SETTINGS["max_features"]
    assert engine_settings(given) == {**DEFAULT_ENGINE_SETTINGS, **changed}


@pytest.mark.parametrize("given", [[], ["--configure", "feature_timeout=0x10", "--cadence", "10",
                                        "--vacuum-every", "1"]], ids=["defaults", "given"])
def test_replay_and_service_read_the_same_options_alike(tmp_path, given):
    (tmp_path / "r.tap").write_bytes(b"")
    replayed = replay.parse_args([str(tmp_path / "r.tap"), *given])
    served = cli.parse_args(given)
    assert replayed.settings == served.settings
    assert (int(replayed.cadence * 1000), replayed.vacuum_every) == (served.rounds.cadence_ms,
                                                                     served.rounds.vacuum_every)
    if not given:
        assert served.settings == DEFAULT_ENGINE_SETTINGS and served.rounds == DriverSettings()
