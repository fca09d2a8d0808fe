"""Who claims the one device slot, over the real intake: messages that could
not feed the engine claim nothing, a pinned device cannot be taken, names
above their bound are refused first, and a refused device is named once
however often it sends."""
import pytest

from intake_harness import NODE, frame, running_intake, sample, send_tcp, wait_for
from ixotools.intake.said_once import NAMES_KEPT
from ixotools.telemetry_messages import message

INTRUDER = "intruder"
# Parses as a message (one unknown length-delimited field), names nothing.
NOT_TELEMETRY = b"\xa2\x06\xb1\x01" + b"x" * 177

# (what the attacker sends, three times, on its own connection; the counter;
# whether the real device has claimed the slot before)
ATTACKS = [
    ("zero-length frame", b"", "unclaimed", False),
    ("parses but is not telemetry", NOT_TELEMETRY, "unclaimed", False),
    ("telemetry with an empty node", sample(5, node=""), "unclaimed", False),
    ("telemetry with no rows", message("p", node_id_str=INTRUDER).SerializeToString(), "unclaimed", False),
    ("an encoding path above the bound", sample(5, node=INTRUDER, path="p" * 4097), "long_names", False),
    ("a node name above the bound", sample(5, node="n" * 257), "long_names", False),
    ("not a message at all", b"\xff\xff\xff", "undecodable", False),
    ("a second device", sample(5, node=INTRUDER), "other_node", True),
]


@pytest.mark.parametrize("attack, reason, device_first", [a[1:] for a in ATTACKS], ids=[a[0] for a in ATTACKS])
def test_an_attack_claims_nothing_and_the_device_is_served_whole(attack, reason, device_first):
    good = [sample(n) for n in range(1, 4)]
    with running_intake() as run:
        port = run.port("tcp")
        if device_first:
            send_tcp(port, frame(good[0]))
            wait_for(lambda: len(run.received) == 1)
        send_tcp(port, frame(attack) * 3)
        wait_for(lambda: run.intake.counters.refusals().get(reason) == 3)
        send_tcp(port, b"".join(map(frame, good[1 if device_first else 0:])))
        wait_for(lambda: len(run.received) == len(good))
    assert run.received == good
    assert run.intake.counters.refusals() == {reason: 3}
    assert run.intake.admission.node_id == NODE
    if reason in ("unclaimed", "other_node"):
        assert len([n for n in run.notes if "cannot claim" in n or "refused messages" in n]) == 1, run.notes


def test_a_pinned_device_cannot_be_claimed_and_an_intruder_is_named_once():
    with running_intake(device=NODE) as run:
        port = run.port("tcp")
        send_tcp(port, frame(sample(7, node=INTRUDER)) * 50)
        wait_for(lambda: run.counters.other_node == 50)
        send_tcp(port, frame(sample(1)))
        wait_for(lambda: len(run.received) == 1)
    assert run.received == [sample(1)] and run.intake.admission.node_id == NODE
    assert len([n for n in run.notes if repr(INTRUDER) in n]) == 1
    assert any("pinned" in n and repr(NODE) in n for n in run.notes)


def test_refused_devices_are_named_up_to_a_bound_then_only_counted():
    total, piece = NAMES_KEPT + 5, 250
    with running_intake(device=NODE) as run:
        # In pieces the consumer takes the notes of before the next: the
        # notes waiting for it are a bounded ring of their own.
        for first in range(0, total, piece):
            names = range(first, min(first + piece, total))
            send_tcp(run.port("tcp"), b"".join(frame(sample(1, node=f"r{i}")) for i in names))
            last = names[-1]
            wait_for(lambda last=last: run.counters.other_node == last + 1
                     and any(f"'r{last}'" in n or "more than" in n for n in run.notes))
    named = [n for n in run.notes if "refused messages of device 'r" in n]
    assert len(named) == NAMES_KEPT
    assert len([n for n in run.notes if f"more than {NAMES_KEPT} devices" in n]) == 1
