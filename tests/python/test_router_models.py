"""The quiet router: its wire bytes equal the protobuf classes', it is the
same for the same seed, it behaves like a quiet router (idle counters still,
views in step, the summary agreeing with the interfaces), and each network
event's truth matches what its recording holds."""
from collections import defaultdict

import pytest

from ixotools.anomalies import NETWORK_KINDS
from ixotools.generator import (
    NODE_ID,
    SUBSCRIPTION_ID,
    RecordingPlan,
    _message,
    generate_payloads,
    planted_anomalies,
)
from ixotools.network_events import seconds_needed
from ixotools.router_models import VIEWS, Router, quiet_router_models
from ixotools.telemetry_messages import Telemetry
from ixotools.telemetry_wire import MessageEncoder

QUIET = RecordingPlan(ticks=90, interval_s=10, seed=3, interfaces=40, profile="quiet-router")
VIEW = "netos-statsd-oper:statistics/interfaces/interface/{}/generic-counters"
SUMMARY = "netos-ifmgr-oper:interfaces/interface-summary/interface-type"
BRIEFS = "netos-ifmgr-oper:interfaces/interface-briefs/interface-brief"


def value_of(field):
    return getattr(field, field.WhichOneof("typed_value"))


def flat(fields, prefix=""):
    out = {}
    for f in fields:
        if f.fields:
            out.update(flat(f.fields, f"{prefix}{f.name}__"))
        else:
            out[prefix + f.name] = value_of(f)
    return out


def read(plan, paths=None):
    """path -> tick -> key values -> leaf path -> value, of the plan's recording."""
    table = defaultdict(lambda: defaultdict(dict))
    interval_ms = int(plan.interval_s * 1000)
    for payload, timestamp_ms, path in generate_payloads(plan):
        if paths is not None and path not in paths:
            continue
        tick = (timestamp_ms - plan.start_ms) // interval_ms
        for row in Telemetry.FromString(payload).data_gpbkv:
            keys = tuple(value_of(k) for k in row.fields[0].fields)
            table[path][tick][keys] = flat(row.fields[1].fields)
    return table


@pytest.fixture(scope="module")
def quiet():
    return read(QUIET)


def test_wire_bytes_equal_what_the_protobuf_classes_serialise():
    router = Router(5, 24, 10.0, QUIET.start_ms)
    encoder = MessageEncoder(NODE_ID, SUBSCRIPTION_ID)
    models = quiet_router_models(router)
    for tick in range(3):  # the second and third reuse memoised leaves and bodies
        encoder.next_tick()
        for slot, model in enumerate(models):
            rows = model.sample(tick, 10.0)
            stamp = QUIET.start_ms + tick * 10_000 + slot * 40
            assert encoder.message(model.encoding_path, rows, stamp, 7 + slot) == \
                _message(model.encoding_path, rows, stamp, 7 + slot).SerializeToString(), model.encoding_path


def test_same_seed_gives_the_same_bytes_and_another_seed_others():
    plan = RecordingPlan(ticks=4, interval_s=10, seed=3, interfaces=20, profile="quiet-router")
    packed = [p for p, _, _ in generate_payloads(plan)]
    assert packed == [p for p, _, _ in generate_payloads(plan)]
    other = RecordingPlan(ticks=4, interval_s=10, seed=4, interfaces=20, profile="quiet-router")
    assert packed != [p for p, _, _ in generate_payloads(other)]


def test_idle_interfaces_never_count_and_their_seconds_since_grow(quiet):
    router = Router(QUIET.seed, QUIET.interfaces, QUIET.interval_s, QUIET.start_ms)
    idle = [p.name for p in router.ports if p.use == "idle"]
    busy = [p.name for p in router.ports if p.use == "busy"]
    assert idle and busy
    plain = quiet[VIEW.format("plain")]
    for name in idle:
        first, last = plain[0][(name,)], plain[QUIET.ticks - 1][(name,)]
        assert {k: v for k, v in first.items() if not k.startswith("seconds")} == \
            {k: v for k, v in last.items() if not k.startswith("seconds")}
        assert last["seconds-since-packet-received"] - first["seconds-since-packet-received"] == \
            (QUIET.ticks - 1) * QUIET.interval_s
    for name in busy:
        assert plain[QUIET.ticks - 1][(name,)]["packets-received"] > plain[0][(name,)]["packets-received"]
        assert plain[QUIET.ticks - 1][(name,)]["seconds-since-packet-received"] == 0


def test_views_carry_the_same_counters_and_the_cache_lags_one_sample(quiet):
    plain, cache = quiet[VIEW.format("plain")], quiet[VIEW.format("cache")]
    for view in VIEWS:
        assert set(quiet[VIEW.format(view)][5]) == set(plain[5])
    for tick in range(1, QUIET.ticks):
        for view in ("latest", "total"):
            assert quiet[VIEW.format(view)][tick] == plain[tick]
        assert cache[tick] == plain[tick - 1]


def test_the_summary_counts_agree_with_the_interfaces_states(quiet):
    states = [brief["state"] for brief in quiet[BRIEFS][10].values()]
    ethernet = quiet[SUMMARY][10][("ethernet",)]
    assert (ethernet["interfaces"], ethernet["up-interfaces"], ethernet["down-interfaces"],
            ethernet["admin-down-interfaces"]) == (len(states), states.count("up"), len(states) - states.count("up"),
                                                   states.count("admin-down"))
    assert 0 < states.count("up") < len(states) and states.count("admin-down")


# ---------------------------------------------------------------- network events

SUITE = RecordingPlan(ticks=int(seconds_needed(NETWORK_KINDS) / 10) + 10, interval_s=10, seed=2, interfaces=40,
                      anomalies=NETWORK_KINDS, profile="quiet-router")


@pytest.fixture(scope="module")
def suite():
    truth = planted_anomalies(SUITE)
    paths = {a.encoding_path for a in truth} | {r.encoding_path for a in truth for r in a.related}
    return truth, read(SUITE, paths)


def series(table, anomaly, leaf, row=None):
    """tick -> value of a leaf of the anomaly's row (or a related one)."""
    row = row or anomaly
    keys = tuple(row.keys.values())
    return {tick: rows[keys][leaf] for tick, rows in table[row.encoding_path].items() if keys in rows}


def tick_of(anomaly, stamp):
    return (stamp - SUITE.start_ms) // 10_000


def steps(values, at, by):
    return values[at] - values[at - 1] == by and values[at - 1] == values[at - 2]


def check_shutdown(table, a, start, end):
    up, down = series(table, a, "up-interfaces"), series(table, a, "down-interfaces")
    assert steps(up, start, -1) and steps(down, start, +1) and up[end] == up[start]
    port = next(r for r in a.related if r.encoding_path == VIEW.format("plain"))
    received = series(table, a, "packets-received", port)
    assert received[start] == received[end] > received[start - 2]


def check_enable(table, a, start, end):
    up, down = series(table, a, "up-interfaces"), series(table, a, "down-interfaces")
    assert up[start] - up[start - 1] == 1 and down[start] - down[start - 1] == -1


def check_session_down(table, a, start, end):
    up, down = series(table, a, "sessions-up"), series(table, a, "sessions-down")
    assert steps(up, start, -1) and steps(down, start, +1) and up[end] == up[start]
    (session,) = a.related
    assert series(table, a, "state-code", session)[start] == 1


def check_session_up(table, a, start, end):
    assert series(table, a, "sessions-up")[start] - series(table, a, "sessions-up")[start - 1] == 1


def check_shift(table, a, start, end):
    rate = series(table, a, "input-packet-rate")
    target = series(table, a, "input-packet-rate", a.related[0])
    moved_out, moved_in = rate[start - 1] - rate[start], target[start] - target[start - 1]
    assert moved_out > 0.3 * rate[start - 1] and abs(moved_in - moved_out) < 0.2 * moved_out


def check_reset(table, a, start, end):
    handled, uptime = series(table, a, "messages-handled"), series(table, a, "uptime-seconds")
    assert handled[start] < handled[start - 1] // 2 and uptime[start] < uptime[start - 1]


def check_leak(table, a, start, end):
    heap = series(table, a, "dynamic-kb")
    assert all(heap[t] - heap[t - 1] > 10_000 for t in range(start, end + 1))


def check_freeze(table, a, start, end):
    value = series(table, a, a.leaf_paths[0])
    assert {value[t] for t in range(start - 1, end + 1)} == {value[start]} and value[start - 2] != value[start]


CHECKS = {"interface-shutdown": check_shutdown, "interface-enable": check_enable,
          "session-down": check_session_down, "session-up": check_session_up, "traffic-shift": check_shift,
          "counter-reset": check_reset, "memory-leak": check_leak, "freeze": check_freeze}


@pytest.mark.parametrize("kind", CHECKS)
def test_each_network_events_truth_matches_the_recording(suite, kind):
    truth, table = suite
    (anomaly,) = [a for a in truth if a.kind == kind]
    CHECKS[kind](table, anomaly, tick_of(anomaly, anomaly.start_ms), tick_of(anomaly, anomaly.end_ms))


def test_the_suite_holds_every_kind_after_its_first_quarter_and_the_quiet_router_none(suite):
    truth, _ = suite
    assert sorted(a.kind for a in truth) == sorted(CHECKS)
    assert min(a.start_ms for a in truth) > SUITE.start_ms + SUITE.ticks // 4 * 10_000
    assert planted_anomalies(QUIET) == []
