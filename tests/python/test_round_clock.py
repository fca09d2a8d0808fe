"""The round clock and the timestamp gate in front of it: ticks at each
cadence, a timestamp far from the clock held until later ones agree, and the
clock following a run of agreeing messages (a clock that was really set)."""
import pytest

from ixotools.detect.clock_notes import summary_text
from ixotools.round_clock import RoundClock, TimestampGate, Verdict

C = 30_000                      # cadence
T = 1_700_000_010_000           # a tick
YEARS = 10 * 365 * 86_400_000   # far ahead


def steady(start, count, step=10_000):
    return [start + i * step for i in range(count)]


def run(stamps, outlier_cadences=10, agreeing=3):
    """Each stamp through a gate; returns per stamp (verdict, the stamps of
    what went on, ticks) and the gate."""
    gate = TimestampGate(RoundClock(C), outlier_cadences, agreeing)
    out = []
    for s in stamps:
        p = gate.admit(s, s)
        out.append((p.verdict, p.items, p.ticks, p.dropped))
    return out, gate


def test_first_messages_start_the_clock_once_they_agree_and_pass_on_in_order():
    out, gate = run(steady(T, 3))
    assert [o[0] for o in out] == [Verdict.HELD, Verdict.HELD, Verdict.STARTED]
    assert out[2][1] == steady(T, 3) and gate.now_ms == T + 20_000
    assert (gate.outliers, gate.dropped, gate.moves) == (0, 0, 0)


def test_ticks_follow_the_taken_timestamps():
    out, _ = run([*steady(T, 3), T + 30_000, T + 50_000, T + 130_000])
    # Started at T + 20 s: the next tick is T + 30 s.
    assert [o[2] for o in out[3:]] == [[T + 30_000], [], [T + 60_000, T + 90_000, T + 120_000]]


ONE_OUTLIER = {
    # A single timestamp far off, then the stream goes on as before: it is
    # held, moves nothing, and the next message close to the clock drops it.
    "ten years ahead": T + 30_000 + YEARS,
    "a day behind": T + 30_000 - 86_400_000,
    "just beyond ten cadences ahead": T + 20_000 + 10 * C + 1,
}


@pytest.mark.parametrize("outlier", ONE_OUTLIER.values(), ids=ONE_OUTLIER.keys())
def test_one_timestamp_far_from_the_clock_is_held_and_dropped(outlier):
    clean, _ = run(steady(T, 12))
    out, gate = run([*steady(T, 3), outlier, *steady(T + 30_000, 9)])
    assert out[3][:3] == (Verdict.HELD, [], [])
    assert out[4][3] == [outlier]  # dropped by the next message close to the clock
    # Everything else goes exactly as without it.
    assert [o[:3] for o in out[:3] + out[4:]] == [o[:3] for o in clean]
    assert (gate.outliers, gate.dropped, gate.moves, gate.now_ms) == (1, 1, 0, T + 110_000)


def test_a_timestamp_within_the_window_moves_the_clock_at_once():
    out, gate = run([*steady(T, 3), T + 20_000 + 10 * C])
    assert out[3][0] == Verdict.TAKEN and len(out[3][2]) == 10
    assert gate.outliers == 0


@pytest.mark.parametrize("shift", [3_600_000, -86_400_000], ids=["set an hour ahead", "set a day back"])
def test_a_clock_that_was_set_is_followed_once_three_messages_agree(shift):
    after = steady(T + 30_000 + shift, 6)
    out, gate = run(steady(T, 4) + after)
    assert [o[0] for o in out[4:7]] == [Verdict.HELD, Verdict.HELD, Verdict.MOVED]
    assert out[6][1] == after[:3] and out[6][2] == []  # no rounds for the gap
    assert gate.now_ms == after[-1] and (gate.outliers, gate.dropped, gate.moves) == (3, 0, 1)
    # From there the ticks follow the new time.
    assert [o[0] for o in out[7:]] == [Verdict.TAKEN] * 3
    assert [t for o in out[7:] for t in o[2]] == [(after[2] // C + 1) * C]


def test_held_messages_that_disagree_with_each_other_start_a_new_run():
    out, gate = run([*steady(T, 3), T + YEARS, T - YEARS, T - YEARS + 10_000, T - YEARS + 20_000])
    assert out[4][0] == Verdict.HELD and out[4][3] == [T + YEARS]
    assert out[6][0] == Verdict.MOVED and out[6][1] == [T - YEARS, T - YEARS + 10_000, T - YEARS + 20_000]
    assert (gate.outliers, gate.dropped, gate.moves) == (4, 1, 1)


def test_a_wrong_first_timestamp_cannot_start_the_clock():
    out, gate = run([T + YEARS, *steady(T, 3)])
    assert out[1][3] == [T + YEARS] and out[3][0] == Verdict.STARTED and gate.now_ms == T + 20_000


def test_the_run_still_held_at_the_end_is_dropped():
    _, gate = run([*steady(T, 3), T + YEARS, T + YEARS])
    assert gate.close() == [T + YEARS, T + YEARS] and gate.dropped == 2 and gate.close() == []


@pytest.mark.parametrize("bad", [dict(outlier_cadences=0), dict(agreeing_messages=0)])
def test_gate_refuses_nonsense(bad):
    with pytest.raises(ValueError, match="must be at least 1"):
        TimestampGate(RoundClock(C), **bad)


SPARSE = 20 * C  # a path sending far more rarely than the round cadence: twice the window between messages


def run_live(arrivals, outlier_cadences=10, agreeing=3):
    """(stamp, wall clock at arrival) pairs through a gate, as a live stream
    on the wall clock gives them."""
    gate = TimestampGate(RoundClock(C), outlier_cadences, agreeing)
    return [gate.admit(stamp, stamp, wall).verdict for stamp, wall in arrivals], gate


LIVE = {
    # A device in time: the wall clock vouches for its first message.
    "on time": ([(T, T + 500)], [Verdict.STARTED], 0, -500),
    # Years off but sending in real time, sparsely: the offsets from the wall
    # clock agree though the timestamps lie twice the window apart; once
    # started, the clock goes on with the wall time, so the next sparse
    # message is no outlier.
    "years behind, sparse": ([(T - YEARS + n * SPARSE, T + n * SPARSE) for n in range(5)],
                             [Verdict.HELD, Verdict.HELD, Verdict.STARTED, Verdict.TAKEN, Verdict.TAKEN], 0, -YEARS),
    # The wall clock vouches for nothing years off: one wrong timestamp among
    # good ones is still held and dropped.
    "one wrong timestamp": ([(T, T), (T + YEARS, T + 1000), (T + 10_000, T + 10_000)],
                            [Verdict.STARTED, Verdict.HELD, Verdict.TAKEN], 1, 0),
    # Back after an hour of real silence: no outlier, no clock move.
    "silent for an hour": ([(T, T), (T + 3_600_000, T + 3_600_000)], [Verdict.STARTED, Verdict.TAKEN], 0, 0),
}


@pytest.mark.parametrize("arrivals, verdicts, dropped, wall_offset", LIVE.values(), ids=LIVE.keys())
def test_on_the_wall_clock_the_gate_weighs_timestamps_against_it(arrivals, verdicts, dropped, wall_offset):
    out, gate = run_live(arrivals)
    assert out == verdicts
    assert (gate.dropped, gate.moves, gate.holding) == (dropped, 0, 0)
    assert gate.held == dropped  # the run that started the clock waited as any stream's first messages do
    assert gate.wall_offset_ms == wall_offset  # the clock's distance from the wall clock where it started


def test_without_the_wall_clock_sparse_timestamps_never_agree():
    # The same stream as "years behind, sparse", read from a recording: the
    # gate has only the timestamps, twice the window apart.
    out, gate = run([T - YEARS + n * SPARSE for n in range(5)])
    assert out[-1][0] is Verdict.HELD and gate.dropped == 4 and gate.holding == 1
    assert gate.held == gate.held_before_start == 5


def test_the_offset_of_what_is_held_is_measured_from_the_clock():
    gate = TimestampGate(RoundClock(C))
    for s in steady(T, 3):
        gate.admit(s, s)
    assert gate.held_offset_ms() is None
    gate.admit(T + YEARS, T + YEARS)
    assert gate.held_offset_ms() == YEARS - 20_000 and gate.holding == 1


SUMMARIES = {
    "a clean start says nothing": (steady(T, 5), ""),
    # Sparse timestamps from a recording: none agree, all six are lost.
    "none agreed": ([T + n * SPARSE for n in range(6)],
                    (", 6 messages held for their timestamps (6 before the round clock started), "
                     "6 dropped with no later one agreeing")),
    "one outlier": ([*steady(T, 3), T + YEARS, T + 30_000],
                    (", 1 message held for their timestamps (1 far from the running round clock), "
                     "1 dropped with no later one agreeing")),
    "a clock set": ([*steady(T, 3), *steady(T + YEARS, 3)],
                    (", 2 messages held for their timestamps (2 far from the running round clock), "
                     "0 dropped with no later one agreeing, 1 clock move")),
}


@pytest.mark.parametrize("stamps, text", SUMMARIES.values(), ids=SUMMARIES.keys())
def test_the_exit_summary_says_what_was_held_and_lost(stamps, text):
    _, gate = run(stamps)
    gate.close()
    assert summary_text(gate) == text
