"""Findings become events: the views of one row that change together make
one event that names the row once, and keeps each view's data points."""
import numpy as np
import pytest

from ixotools.detect.events import FeatureName, event_record, group_findings, make_event, view_component
from ixotools.detect.method import Finding

STATS = "Cisco-IOS-XR-infra-statsd-oper:infra-statistics/interfaces/interface"
PLAIN, LATEST, CACHE, TOTAL = (f"{STATS}/generic-counters", f"{STATS}/latest/generic-counters",
                               f"{STATS}/cache/generic-counters", f"{STATS}/total/generic-counters")
PORT = "interface-name=Hu0/0/0/1"


@pytest.mark.parametrize("path,other,label", [
    (LATEST, CACHE, "cache"),                        # one component replaced
    (PLAIN, LATEST, "latest"),                       # one added
    (LATEST, PLAIN, "without latest"),               # one left out
    (LATEST, LATEST.replace("interfaces", "nodes").replace("latest", "cache"), None),  # two differ
    (PLAIN, f"{STATS}/a/b/generic-counters", None),  # two added
    (PLAIN, f"{STATS}/generic-counters/x", "x"),     # added at the end
    ("a:x/y", "b:x/y", "b:x"),                       # another module's same container
])
def test_views_differ_in_one_component(path, other, label):
    assert view_component(path, other) == label


def finding(index, kind, value=5):
    return Finding(index, kind, True, float(value), 1.0, 0.0, 9.0, f"{kind} here",
                   np.array([value - 1, value], np.uint64), np.array([1000, 2000], np.uint64))


def names(*rows):
    """Feature names by index, from (encoding path, tags, leaf path) rows."""
    table = [FeatureName(*row) for row in rows]
    return table.__getitem__


def test_views_changing_together_are_one_event_naming_the_row_once():
    name_of = names((LATEST, PORT, "bytes-received"), (CACHE, PORT, "bytes-received"),
                    (TOTAL, PORT, "bytes-received"), (PLAIN, PORT, "bytes-received"),
                    (LATEST, PORT, "packets-received"))
    findings = [finding(i, "rate spike") for i in (0, 1, 2, 3, 4)]
    (entries,) = group_findings(findings, name_of)
    event = make_event(7, entries)
    assert event.description == (f"rate spike: bytes-received, packets-received [{PORT}] on {LATEST}, and its "
                                 f"views cache, total, without latest")
    # The change list keeps every view's entry, which is what the score and the commands read.
    record = event_record(event)
    assert [c["sensor_path"] for c in record["change_list"]] == [
        f"{LATEST}/bytes-received", f"{LATEST}/packets-received", f"{CACHE}/bytes-received",
        f"{TOTAL}/bytes-received", f"{PLAIN}/bytes-received"]


@pytest.mark.parametrize("second,kind", [
    ((CACHE, "interface-name=Hu0/0/0/2", "bytes-received"), "rate spike"),  # another interface
    ((CACHE, PORT, "bytes-received"), "rate drop"),                         # another change
    ((CACHE, PORT, "packets-sent"), "rate spike"),                          # another leaf
    ((f"{STATS}/protocols/protocol/x", PORT, "bytes-received"), "rate spike"),  # no view of it
])
def test_rows_that_do_not_change_together_stay_apart(second, kind):
    name_of = names((LATEST, PORT, "bytes-received"), second)
    groups = group_findings([finding(0, "rate spike"), finding(1, kind)], name_of)
    assert [[e.finding.index for e in g] for g in groups] == [[0], [1]]


def test_a_chain_of_views_is_one_event_naming_the_far_view_whole():
    far = LATEST.replace("interfaces", "nodes")  # one component from the first
    chain = far.replace("latest", "total")       # one from far, two from the first
    name_of = names((LATEST, PORT, "x"), (far, PORT, "x"), (chain, PORT, "x"))
    (entries,) = group_findings([finding(i, "frozen") for i in range(3)], name_of)
    assert make_event(1, entries).description.endswith(f"and its views {far.split('/')[1]}, {chain}")
