"""The database commands end to end, as an operator meets them: records
published with the quarn tool into a database of the test's own, each command
run as a process, and standard output, standard error and exit status
compared exactly (TZ=UTC, so time texts are stable)."""
import json
import os
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

from conftest import build

COMMANDS = build / "bin"
# The commands linked with a presence check of a path that never exists.
ABSENT_COMMANDS = build / "commands" / "absent"
QUARN = Path(os.environ.get("QUARN_TOOL", build / "bin" / "quarn"))
OUTPUT = "/oper/ixo/gl/output/events"

# Codes as the commands print them (signed) and their texts, from the tools.
NO_DATABASE = 0x8081C202 - (1 << 32)
LIBRARY_ABSENT = 0x8081C200 - (1 << 32)


@pytest.fixture
def env(tmp_path):
    e = {k: v for k, v in os.environ.items() if k not in ("XDG_STATE_HOME", "QUARN_BUSY_MS", "LC_ALL", "LANG")}
    e.update(QUARN_DB=str(tmp_path / "quarn.db"), TZ="UTC")
    return e


def quarn(env, *args, stdin=None):
    r = subprocess.run([str(QUARN), *args], input=stdin, capture_output=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    return r


def publish(env, path, record_type, doc):
    quarn(env, "set", path, record_type, "-", stdin=json.dumps(doc).encode())


def run(env, command, *args, variant=""):
    binary = (ABSENT_COMMANDS if variant == "absent" else COMMANDS) / command
    return subprocess.run([str(binary), *args], capture_output=True, env=env, timeout=60, text=True)


def point(value_type, arm, value, timestamp):
    return {"value": {"value_type": value_type, arm: value}, "timestamp": timestamp}


EVENT_5 = {
    "EventId": 5, "change_description": "Input errors rising on two interfaces of linecard 0",
    "timestamp": 1_700_000_000_123,
    "change_list": [
        {"sensor_path": "netos-ifmgr-oper:interfaces/interface/latest/generic-counters",
         "sensor_path_tags": "interface-name=Gi0/0/0/1", "sensor_path_message": "input-errors up",
         "data": [point(3, "val_u64", 12345, 1500), point(4, "val_i64", -7, 2500),
                  point(5, "stringdata", {"val_str": "up"}, 3500),
                  point(19, "ip_prefix", {"prefix_type": 2, "ipv6_prefix": {"val_str": "2001:db8::/32"}}, 4500),
                  point(0, "not_set", 0, 5500)]},
        {"sensor_path": None, "sensor_path_tags": None, "sensor_path_message": None, "data": []},
    ],
}
ALL_EVENTS = {"ixo_event": [
    {"eventid": 5, "change_description": EVENT_5["change_description"], "timestamp": EVENT_5["timestamp"]},
    {"eventid": 4294967295, "change_description": None, "timestamp": 0},
]}
# Every arm of the value union, an absent string and both prefix arms.
ARMS = [(0, "not_set", 0), (1, "val_u32", 4294967295), (2, "val_i32", -2147483648),
        (3, "val_u64", 18446744073709551615), (4, "val_i64", -9223372036854775808),
        (5, "stringdata", {"val_str": "up"}), (5, "stringdata", {"val_str": None}), (6, "val_counter32", 6),
        (7, "val_zero_based_counter32", 7), (8, "val_counter64", 8), (9, "val_zero_based_counter64", 9),
        (10, "val_guage32", 10), (11, "val_gauge64", 11), (12, "val_timeticks", 12), (13, "val_timestamp", 13),
        (14, "val_ip_version", 2), (15, "val_dscp", 15), (16, "val_ipv6_flow_label", 16), (17, "val_port_number", 17),
        (18, "val_as_number", 18), (19, "ip_prefix", {"prefix_type": 1, "ipv4_prefix": {"val_str": "10.0.0.0/8"}}),
        (19, "ip_prefix", {"prefix_type": 2, "ipv6_prefix": {"val_str": "2001:db8::/32"}}),
        (19, "ip_prefix", {"prefix_type": 1, "ipv4_prefix": {"val_str": None}})]
EVENT_19 = {"EventId": 19, "change_description": "every value type", "timestamp": 0, "change_list": [
    {"sensor_path": "p", "sensor_path_tags": "k=v", "sensor_path_message": "m",
     "data": [point(t, arm, v, 1000 * (i + 1) + i) for i, (t, arm, v) in enumerate(ARMS)]}]}


@pytest.fixture
def events(env):
    publish(env, f"{OUTPUT}/eventid_5", "ixo_event_def", EVENT_5)
    publish(env, f"{OUTPUT}/eventid_19", "ixo_event_def", EVENT_19)
    publish(env, f"{OUTPUT}/all", "ixo_events_short", ALL_EVENTS)
    return env


RULE = "|" + "-" * 79 + "|"
TABLE = (f"\n{RULE}\n| Number of Events :      2                                                     |\n{RULE}\n"
         "|  Event id |                   Timestamp | Description                         |\n"
         f"{RULE}\n"
         "|         5 |  Tue 2023-11-14 22:13:20:123| Input errors rising on two interface|\n"
         "|        -1 |                          N.A|                                  N.A|\n"
         f"{RULE}\n")
HEAD_5 = (" Event Id             : 5\n Timestamp            : Tue 2023-11-14 22:13:20:123\n"
          " Description          : Input errors rising on two interfaces of linecard 0\n"
          " Number of Sensor paths : 2\n"
          "    Sensor Path      : netos-ifmgr-oper:interfaces/interface/latest/generic-counters\n"
          "    Sensor Path Tags : interface-name=Gi0/0/0/1\n    Message          : input-errors up\n")
SECOND_5 = "    Sensor Path      : N.A\n    Sensor Path Tags : N.A\n    Message          : N.A\n"
EMPTY_LIST = "        Number of entries in list: 0\n"
PATHS_5 = HEAD_5 + SECOND_5
LIST_5 = (HEAD_5 + "        Number of entries in list: 5\n"
          "        Value : [ 12345, -7, up, 2001:db8::/32,  , ]\n"
          "        First Timestamp : Thu 1970-01-01 00:00:01:500 [1500]\n"
          "        Last Timestamp  : Thu 1970-01-01 00:00:05:500 [5500]\n\n" + SECOND_5 + EMPTY_LIST)
BAR = "|" + "-" * 64 + "|\n"
TABLE_5 = (HEAD_5 + "        Number of entries in list: 5\n"
           f"        {BAR}        |                     Timestamp |                          Value |\n        {BAR}"
           "        |   Thu 1970-01-01 00:00:01:500 |                          12345 |\n"
           "        |   Thu 1970-01-01 00:00:02:500 |                             -7 |\n"
           "        |   Thu 1970-01-01 00:00:03:500 |                             up |\n"
           "        |   Thu 1970-01-01 00:00:04:500 |                  2001:db8::/32 |\n"
           "        |   Thu 1970-01-01 00:00:05:500 :                                |\n"
           f"        {BAR}" + SECOND_5 + EMPTY_LIST)
HEAD_19 = (" Event Id             : 19\n Timestamp            : N.A\n Description          : every value type\n"
           " Number of Sensor paths : 1\n    Sensor Path      : p\n    Sensor Path Tags : k=v\n"
           "    Message          : m\n        Number of entries in list: 23\n")
LIST_19 = (HEAD_19 + "        Value : [  , 4294967295, -2147483648, 18446744073709551615, -9223372036854775808, \n"
           "                  up, N.A, 6, 7, 8, 9, 10, 11, 12, 13, 2, 15, 16, 17, 18, \n"
           "                  10.0.0.0/8, 2001:db8::/32, N.A, ]\n"
           "        First Timestamp : Thu 1970-01-01 00:00:01:000 [1000]\n"
           "        Last Timestamp  : Thu 1970-01-01 00:00:23:022 [23022]\n\n")
CELLS_19 = ["                               ", "4294967295", "-2147483648", "18446744073709551615",
            "-9223372036854775808", "up", "N.A", "6", "7", "8", "9", "10", "11", "12", "13", "2", "15", "16", "17",
            "18", "10.0.0.0/8", "2001:db8::/32", "N.A"]


def table_row(i, cell):
    when = f"Thu 1970-01-01 00:00:{i + 1:02d}:{i:03d}"
    return f"        | {when:>29} :{cell} |\n" if i == 0 else f"        | {when:>29} | {cell:>30} |\n"


TABLE_19 = (HEAD_19 + f"        {BAR}        |                     Timestamp |                          Value |\n"
            f"        {BAR}" + "".join(table_row(i, c) for i, c in enumerate(CELLS_19)) + f"        {BAR}")
NO_ENTRY = "\nNo Entry Found In DB\n"
NO_EVENT = "\nThere are no Events found in IXO DB\n"


@pytest.mark.parametrize("args,stdout", [
    (["-e"], TABLE),
    (["-i", "5"], PATHS_5),
    (["-i", "0x5"], PATHS_5),
    (["-i", "05"], PATHS_5),
    (["-s", "eventid_5"], PATHS_5),
    (["-d", "5"], LIST_5),
    (["-t", "5"], TABLE_5),
    (["-d", "19"], LIST_19),
    (["-t", "19"], TABLE_19),
    (["-i", "5", "-e"], TABLE),  # the last mode wins
    (["-e", "-i", "5"], PATHS_5),
    (["-i", "6"], NO_EVENT),
    (["-i", "0x10"], NO_EVENT),
    (["-l"], NO_EVENT),  # eventid_0 was not published
    (["-s", "k" * 300], NO_EVENT),  # a key that does not fit leaves the key empty
    (["-i", "5", "extra"], PATHS_5),  # options end at the first operand
], ids=lambda a: " ".join(a)[:40] if isinstance(a, list) else None)
def test_event_display(events, args, stdout):
    r = run(events, "ixo_show_output", *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, stdout, "")


def test_ids_name_items_as_signed_32_bit_numbers(env):
    publish(env, f"{OUTPUT}/eventid_16", "ixo_event_def", {"EventId": 16, "change_list": []})
    publish(env, f"{OUTPUT}/eventid_-1", "ixo_event_def", {"EventId": 4294967295, "change_list": []})
    publish(env, f"{OUTPUT}/eventid_0", "ixo_event_def", {"EventId": 0, "change_list": [], "timestamp": 1500})
    header = (" Event Id             : {}\n Timestamp            : {}\n Description          : N.A\n"
              " Number of Sensor paths : 0\n")
    assert run(env, "ixo_show_output", "-i", "0x10").stdout == header.format(16, "N.A")
    assert run(env, "ixo_show_output", "-i", "4294967295").stdout == header.format(-1, "N.A")
    assert run(env, "ixo_show_output", "-i", "-1").stdout == header.format(-1, "N.A")
    assert run(env, "ixo_show_output", "-l").stdout == header.format(0, "Thu 1970-01-01 00:00:01:500")


@pytest.mark.parametrize("args,stderr_tail", [
    ([], None),
    (["-e", "-z"], "invalid option -- 'z'\n"),
    (["-i"], "option requires an argument -- 'i'\n"),
])
def test_event_display_without_a_mode(env, args, stderr_tail):
    r = run(env, "ixo_show_output", *args)
    assert (r.returncode, r.stdout) == (0, NO_ENTRY)
    binary = str(COMMANDS / "ixo_show_output")
    if stderr_tail is None:
        assert r.stderr == (f"{binary} -  ixo_show_output <option> <eventid>        <option - int> <eventid- string>"
                            "        where option is             O        IXO output information\n")
    else:
        assert r.stderr == f"{binary}: {stderr_tail}"


def test_event_table_cuts_descriptions_at_36_characters(env):
    publish(env, f"{OUTPUT}/all", "ixo_events_short", {"ixo_event": [
        {"eventid": 1, "change_description": "x" * 50, "timestamp": 1500}]})
    rows = run(env, "ixo_show_output", "-e").stdout.splitlines()
    assert rows[6] == f"|         1 |  Thu 1970-01-01 00:00:01:500| {'x' * 36}|"


def test_event_with_an_empty_change_list_shows_its_header_only(env):
    publish(env, f"{OUTPUT}/eventid_3", "ixo_event_def", {"EventId": 3, "change_description": "d", "change_list": []})
    for option in ("-i", "-d", "-t"):
        assert run(env, "ixo_show_output", option, "3").stdout == (
            " Event Id             : 3\n Timestamp            : N.A\n Description          : d\n"
            " Number of Sensor paths : 0\n")


def test_event_display_without_events(env):
    publish(env, "/oper/ixo/gl/stats", "ixo_statistics", {})  # the database exists, the items do not
    r = run(env, "ixo_show_output", "-e")
    assert (r.returncode, r.stdout, r.stderr) == (0, "\nThere are no Events found in DB\n", "")
    assert run(env, "ixo_show_output", "-d", "1").stdout == NO_EVENT


def test_item_of_another_type_is_a_decode_failure(env):
    publish(env, f"{OUTPUT}/eventid_9", "ixo_events_short", ALL_EVENTS)
    publish(env, f"{OUTPUT}/all", "ixo_event_def", EVENT_5)
    one = run(env, "ixo_show_output", "-d", "9")
    assert one.stdout == ""
    assert one.stderr.startswith("[ixo_exporter_display_events] Error : qob decode Result rc =  : -2138979580 [")
    table = run(env, "ixo_show_output", "-e")  # no table: its count of 0 would say there are no events
    assert table.stdout == ""
    assert table.stderr == ("[ixo_exporter_display_events] Error : qob decode result rc =  : -2138979580 "
                            "[Item holds a record of another type]\n")


@pytest.mark.parametrize("variant,code", [("", NO_DATABASE), ("absent", LIBRARY_ABSENT)],
                         ids=["missing database", "library absent"])
def test_event_display_without_a_database(env, variant, code):
    for args, no_events, reader in (
            (["-e"], "\nThere are no Events found in DB\n", "ixo_exporter_get_events_from_quarn"),
            (["-i", "1"], NO_EVENT, "ixo_exporter_get_event_from_quarn")):
        r = run(env, "ixo_show_output", *args, variant=variant)
        assert (r.returncode, r.stdout) == (0, no_events)
        first, second = r.stderr.splitlines()
        bind_failed = f"[ixo_exporter_display_events] quarn bind result rc =  : {code}["
        assert first.startswith(bind_failed)
        assert first.endswith("]") and len(first) > len(bind_failed + "]")
        assert second == f"[{reader}] Invalid input : quarn conn"


# The statistics display

STATS = {
    "LastTelemetryMessageTimestamp": 1_700_000_000, "LastSelectorOutputTimestamp": 0,
    "InputStats": {"TotalInputMessages": 10, "TotalOutputMessages": 9, "TotalCollectionErrors": 1,
                   "TotalDecodeErrors": 2, "TotalBytesReceived": 123456789012, "TotalBytesSent": 5},
    "OutputStats": {"TotalOutputMessages": 3, "TotalNotify": 4, "TotalHints": 99, "TotalPendingSelectorMessages": 5,
                    "TotalMdtReads": 6, "TotalEdtEvents": 7},
    "MemoryStats": {"CurrentMemoryTotal": 250_000_000, "CurrentMemoryPy": 1_000_000, "PeakMemoryTotal": 300_000_000,
                    "PeakMemoryPy": 2_500_000},
    "TunerStats": {"TunerState": 6, "SysCpuState": 1, "SysCpuStae": [1, 2, 3, 4], "SysMemState": 0,
                   "SysMemData": [5, 6, 7, 8], "ProcCpuState": 1, "ProcCpuStae": [9, 10, 11, 12], "ProcSoftLimit": 512,
                   "ProcMemState": 1, "ProcMemData": [13, 14, 15, 16], "DefaultPathCollectionTotal": 17,
                   "DefaultPathCollectionStatus": 1, "DefaultPathCollectionMissedData": [0, 0, 0, 1],
                   "UserPathCollectionTotal": 3, "UserPathCollectionStatus": 0,
                   "UserPathCollectionMissedData": [1, 2, 3, 4], "TimeInCurrState": 3725,
                   "QuarnPathCount": 4294967297, "ItemCount": 12},
    "DetectorStats": {"DetectorState": [2, 1, 0, 0]},
}
STATS_HEAD = ("\n-----------------------------------------\n      IXO STATISTICS \n"
              "\nIXO General Stats \nInput Stats:\n\tLast Telemetry message Timestamp  : Tue Nov 14 22:13:20 2023\n"
              "\tTotal received messages           : 10\n\tTotal send messages               : 9\n"
              "\tCollect Error                     : 1\n\tDecode Error                      : 2\n"
              "\tBytes Received                    : 123456789012\n\tBytes Sent                        : 5"
              "\n\nOutput Stats:\n\tLast Selector Output Timestamp    : Not available(No messages received)\n"
              "\tTotal Output Message              : 3\n\tTotal event notifications         : 4\n"
              "\tCurrent pending events            : 5\n\tTotal Mdt Reads                   : 6\n"
              "\tTotal Edt Writes                  : 7")
MEMORY_WITH_PI = ("\n\nMemory Stats (in MBytes):\n\tPI Memory     : Cur/Peak = 1/2\n"
                  "\tTotal Memory  : Cur/Peak = 250/300")
MEMORY_WITHOUT_PI = "\n\nMemory Stats (in MBytes):\n\tTotal Memory  : Cur/Peak = 250/300"
TUNER = ("\n\nTuner Stats:\n\tTuner State                   : {state} [1:02:05]\n"
         "\tSystem CPU State              : OK\n\tSystem CPU Usage (%)          : [ 1, 2, 3, 4]\n"
         "\tSystem MEM State              : NOK\n\tSystem MEM Usage (%)          : [ 5, 6, 7, 8]\n"
         "\tIXO CPU State                 : OK\n\tIXO CPU Usage (%)             : [ 9,10,11,12]\n"
         "\tIXO MEM soft limit (MBytes)   : [512]\n"
         "\tIXO MEM State                 : OK\n\tIXO MEM Usage (%)             : [13,14,15,16]\n"
         "\tImplicit SUB State            : OK\n\tImplicit SUB Total            : [17]\n"
         "\tImplicit SUB Missed (%)       : [ 0, 0, 0, 1]\n"
         "\tExplicit SUB State            : NOK\n\tExplicit SUB Total            : [ 3]\n"
         "\tExplicit SUB Missed (%)       : [ 1, 2, 3, 4]\n"
         "\tQuarn Path count              : [ 1]\n\tItem count                    : [12]"
         "\n\nInternal Stats:\n\tServiceStatus                  : [{service}]")
NOT_STARTED = ("\n\nTuner Stats:\n\tTuner State                   : TUNER_NOT_STARTED\n"
               "*(check ixo / telemetry configuration)")


def with_changes(base, **changes):
    doc = json.loads(json.dumps(base))
    for dotted, value in changes.items():
        node = doc
        *parents, leaf = dotted.split("__")
        for p in parents:
            node = node[p]
        node[leaf] = value
    return doc


@pytest.mark.parametrize("changes,body", [
    ({}, MEMORY_WITH_PI + TUNER.format(state="UNKNOWN", service="RUNNING,2,1")),
    ({"MemoryStats__CurrentMemoryPy": 999_999},
     MEMORY_WITHOUT_PI + TUNER.format(state="UNKNOWN", service="RUNNING,2,1")),
    ({"TunerStats__TunerState": 3}, MEMORY_WITH_PI + TUNER.format(state="TUNER_STABLE", service="RUNNING,2,1")),
    ({"TunerStats__TunerState": 5},
     MEMORY_WITH_PI + TUNER.format(state="TUNER_CADENCE_CHNG_USER_PATHS", service="RUNNING,2,1")),
    ({"DetectorStats__DetectorState": [7, 0, 0, 0]},
     MEMORY_WITH_PI + TUNER.format(state="UNKNOWN", service="UNKNOWN,7,0")),
    ({"DetectorStats__DetectorState": [4294967295, 3, 0, 0]},
     MEMORY_WITH_PI + TUNER.format(state="UNKNOWN", service="BOOTSTRAPPING,ffffffff,3")),
    ({"TunerStats__TunerState": 0}, MEMORY_WITH_PI + NOT_STARTED),
], ids=["unknown tuner state", "PI memory under 1 MB", "stable", "last tuner state", "unknown service state",
        "negative service state", "tuner not started"])
def test_statistics_report(env, changes, body):
    publish(env, "/oper/ixo/gl/stats", "ixo_statistics", with_changes(STATS, **changes))
    r = run(env, "ixo_show_stats", "statistics")
    assert (r.returncode, r.stdout, r.stderr) == (0, STATS_HEAD + body + "\n", "")


SUBSCRIPTIONS = {
    "SensorGroups": [
        {"SensorGroupName": "ixo-default", "SensorPaths": [
            {"SensorPath": "netos-ifmgr-oper:interfaces/interface/latest/generic-counters", "Cadence": 30000,
             "IsImplicitlyAdded": 1, "SubscriptionId": 255},
            {"SensorPath": "netos-procmem-oper:processes-memory/nodes/node/process-ids", "Cadence": 60000,
             "IsImplicitlyAdded": 0, "SubscriptionId": 0}]},
        {"SensorGroupName": "user", "SensorPaths": []}],
    "MissedCollections": [
        {"SensorGroupName": "ixo-default", "SensorPaths": [
            {"SensorPath": "netos-ifmgr-oper:interfaces/interface/latest/generic-counters", "Cadence": 30000,
             "IsImplicitlyAdded": 1, "SubscriptionId": 255}]}],
}
SUMMARY = ("\n-----------------------------------------\n\n      IXO SUBSCRIPTION \n"
           "\nNo of configured groups = 2\nGroup Name\t\t\tSensor path\t\tMissed collection"
           "\nixo-default                             2                    1"
           "\nuser                                    0                    1\n")
DETAILS = ("\nIXO SUBSCRIPTION  Details\n[Subscription ID, Cadence(in seconds), (E)xplicit/(I)mplicit] Sensor Path\n"
           "*Subscription ID = 0: Not enough system resources to subscribe\n"
           "\nActive Groups : 2"
           "\n\n    Group: ixo-default              \n    -----------------------------------------"
           "\n\t[       ff,  30, I] netos-ifmgr-oper:interfaces/interface/latest/generic-counters"
           "\n\t[        0,  60, E] netos-procmem-oper:processes-memory/nodes/node/process-ids"
           "\n\n    Group: user                     \n    -----------------------------------------"
           "\n\nMissed groups = 1"
           "\n\n    Group: \t ixo-default              \n    ---------------------------------------------"
           "\n\t[ff,  30, I] netos-ifmgr-oper:interfaces/interface/latest/generic-counters\n")


@pytest.fixture
def oper(env):
    publish(env, "/oper/ixo/gl/stats", "ixo_statistics", STATS)
    publish(env, "/oper/ixo/gl/subscription_info", "ixo_subscription_info", SUBSCRIPTIONS)
    return env


FULL_STATS = STATS_HEAD + MEMORY_WITH_PI + TUNER.format(state="UNKNOWN", service="RUNNING,2,1") + "\n"


@pytest.mark.parametrize("words,stdout", [
    (["statistics"], FULL_STATS),
    (["statistics", "details"], FULL_STATS),
    (["subscription"], SUMMARY),
    (["subscription", "details"], DETAILS),
    (["anything", "details"], DETAILS),
    ([], ""),
    (["subscription", "details", "more"], ""),
    (["details"], ""),
    (["subscription", "summary"], ""),
    (["stats"], ""),
])
def test_statistics_display_words(oper, words, stdout):
    r = run(oper, "ixo_show_stats", *words)
    assert (r.returncode, r.stdout, r.stderr) == (0, stdout, "")


def test_statistics_display_without_items(env):
    publish(env, f"{OUTPUT}/all", "ixo_events_short", {"ixo_event": []})  # the database exists, the items do not
    assert run(env, "ixo_show_stats", "statistics").stdout == "\nNo/Invalid  data\n\n"
    assert run(env, "ixo_show_stats", "subscription").stdout == ""
    assert run(env, "ixo_show_stats", "x", "details").stdout == ""


@pytest.mark.parametrize("variant", ["", "absent"], ids=["missing database", "library absent"])
def test_statistics_display_without_a_database_is_silent(env, variant):
    for words in (["statistics"], ["subscription"], ["a", "details"]):
        r = run(env, "ixo_show_stats", *words, variant=variant)
        assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


# Text from outside (records the detection process wrote) reaches the terminal
# with its control characters escaped: C0, DEL and the C1 range as \xHH per
# byte, a backslash as \x5c so that the form stays unambiguous, printable
# UTF-8 as it is.

HOSTILE = "\x1b[2J\x1b]0;owned\x07é\\\u009b1m"
ESCAPED = r"\x1b[2J\x1b]0;owned\x07é\x5c\xc2\x9b1m"


def assert_no_controls(text):
    assert [c for c in text if (ord(c) < 0x20 and c not in "\n\t") or 0x7F <= ord(c) <= 0x9F] == []


@pytest.fixture
def hostile(env):
    publish(env, f"{OUTPUT}/eventid_8", "ixo_event_def", {
        "EventId": 8, "change_description": HOSTILE, "timestamp": 0, "change_list": [
            {"sensor_path": HOSTILE, "sensor_path_tags": HOSTILE, "sensor_path_message": HOSTILE,
             "data": [point(5, "stringdata", {"val_str": HOSTILE}, 1000),
                      point(19, "ip_prefix", {"prefix_type": 1, "ipv4_prefix": {"val_str": HOSTILE}}, 2000)]}]})
    publish(env, f"{OUTPUT}/all", "ixo_events_short", {"ixo_event": [
        {"eventid": 8, "change_description": HOSTILE, "timestamp": 0}]})
    # Longer escaped than the commands keep inline.
    publish(env, f"{OUTPUT}/eventid_9", "ixo_event_def", {"EventId": 9, "change_description": HOSTILE * 20,
                                                          "change_list": []})
    group = {"SensorGroupName": HOSTILE, "SensorPaths": [
        {"SensorPath": HOSTILE, "Cadence": 1000, "IsImplicitlyAdded": 0, "SubscriptionId": 1}]}
    publish(env, "/oper/ixo/gl/subscription_info", "ixo_subscription_info",
            {"SensorGroups": [group], "MissedCollections": [group]})
    return env


@pytest.mark.parametrize("command,args,copies,description", [
    ("ixo_show_output", ["-i", "8"], 4, ESCAPED),  # description, path, tags, message
    ("ixo_show_output", ["-d", "8"], 6, ESCAPED),  # and both string values in the list
    ("ixo_show_output", ["-t", "8"], 6, ESCAPED),  # and in the table
    ("ixo_show_output", ["-i", "9"], 20, ESCAPED * 20),
    ("ixo_show_stats", ["subscription"], 1, None),
    ("ixo_show_stats", ["x", "details"], 4, None),
], ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_outside_text_is_escaped(hostile, command, args, copies, description):
    r = run(hostile, command, *args)
    assert (r.returncode, r.stderr) == (0, "")
    assert_no_controls(r.stdout)
    assert r.stdout.count(ESCAPED) == copies
    if description is not None:
        assert f" Description          : {description}\n" in r.stdout


def test_event_table_escapes_then_cuts_whole_escapes(hostile):
    """The table's 36 characters are counted in what is printed, and an
    escape is never cut in two: the cell keeps its width."""
    rows = run(hostile, "ixo_show_output", "-e").stdout.splitlines()
    assert rows[6] == r"|         8 |                          N.A|    \x1b[2J\x1b]0;owned\x07é\x5c\xc2|"


# Failures of the database itself are named on standard error with the
# platform's text; the commands' own lines for absent items stay on standard output.

DAMAGED = "System database file cannot be opened or is not a system database"


@pytest.fixture
def damaged(env):
    """A database whose header page is whole (it binds) and whose item pages
    are overwritten (every read fails)."""
    for i in range(40):
        publish(env, f"{OUTPUT}/eventid_{i}", "ixo_event_def", EVENT_5)
    publish(env, f"{OUTPUT}/all", "ixo_events_short", ALL_EVENTS)
    publish(env, "/oper/ixo/gl/stats", "ixo_statistics", STATS)
    publish(env, "/oper/ixo/gl/subscription_info", "ixo_subscription_info", SUBSCRIPTIONS)
    db = Path(env["QUARN_DB"])
    for suffix in ("-wal", "-shm"):
        Path(f"{db}{suffix}").unlink(missing_ok=True)
    data = db.read_bytes()
    assert len(data) > 3 * 4096
    db.write_bytes(data[:4096] + b"\xab" * (len(data) - 4096))
    return env


@pytest.mark.parametrize("args,stdout,reader", [
    (["-e"], "\nThere are no Events found in DB\n", "ixo_exporter_get_events_from_quarn"),
    (["-d", "5"], NO_EVENT, "ixo_exporter_get_event_from_quarn"),
], ids=["all events", "one event"])
def test_event_display_names_a_failed_read(damaged, args, stdout, reader):
    r = run(damaged, "ixo_show_output", *args)
    assert (r.returncode, r.stdout) == (0, stdout)
    assert r.stderr == f"[{reader}] quarn item get result rc =  : {0x8081C203 - (1 << 32)}[{DAMAGED}]\n"


@pytest.mark.parametrize("words,stdout,item", [
    (["statistics"], "\nNo/Invalid  data\n\n", "stats"),
    (["subscription"], "", "subscription_info"),
    (["x", "details"], "", "subscription_info"),
], ids=["statistics", "summary", "details"])
def test_statistics_display_names_a_failed_read(damaged, words, stdout, item):
    r = run(damaged, "ixo_show_stats", *words)
    assert (r.returncode, r.stdout, r.stderr) == (0, stdout, f"ixo_show_stats: {item}: error 0x8081c203: {DAMAGED}\n")


def test_statistics_display_names_a_failed_bind(env):
    Path(env["QUARN_DB"]).write_bytes(b"not a database" * 400)
    r = run(env, "ixo_show_stats", "statistics")
    assert (r.returncode, r.stdout) == (0, "")
    assert r.stderr == f"ixo_show_stats: bind /oper/ixo/gl/: error 0x8081c203: {DAMAGED}\n"


# An item that does not decode shows no figures at all, only its diagnostic.
@pytest.mark.parametrize("words,stdout,item", [
    (["statistics"], "\nNo/Invalid  data\n\n", "stats"),
    (["subscription"], "", "subscription_info"),
    (["x", "details"], "", "subscription_info"),
], ids=["statistics", "summary", "details"])
def test_statistics_display_of_an_undecodable_item(env, words, stdout, item):
    publish(env, f"/oper/ixo/gl/{item}", "ixo_events_short", ALL_EVENTS)  # a record of another type
    r = run(env, "ixo_show_stats", *words)
    assert (r.returncode, r.stdout) == (0, stdout)
    assert r.stderr == f"ixo_show_stats: {item}: error 0x8081c304: Item holds a record of another type\n"


# The test trap

def test_test_trap_writes_its_action_item(env):
    publish(env, f"{OUTPUT}/all", "ixo_events_short", {"ixo_event": []})
    r = run(env, "snmp_test_trap", "ignored", "arguments")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    item = quarn(env, "get", "/action/snmp/gl/test-trap").stdout.decode()
    assert item.startswith("00000000  01 00 00 00 ")
    listing = quarn(env, "list", "/action/").stdout.decode()
    assert listing == "/action/snmp/gl/test-trap\tvalue\t4\n"


TRAP = "/action/snmp/gl/test-trap"


# Every failure is a non-zero status and one line naming the code and its
# text, also for codes whose low eight bits are 0 (the absent library).
@pytest.mark.parametrize("variant,error", [
    ("", f"bind {TRAP}: error 0x8081c202: System database file does not exist"),
    ("absent", f"bind {TRAP}: error 0x8081c200: System database library not installed"),
], ids=["missing database", "library absent"])
def test_test_trap_failures_are_reported(env, variant, error):
    r = run(env, "snmp_test_trap", variant=variant)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"snmp_test_trap: {error}\n")
    assert not Path(env["QUARN_DB"]).exists()


def test_test_trap_write_that_fails_is_reported(env):
    """A write refused by the database (here a lock held past the wait) is
    a failure: status 1, one line on standard error, and no item."""
    publish(env, f"{OUTPUT}/all", "ixo_events_short", {"ixo_event": []})
    locker = sqlite3.connect(env["QUARN_DB"], isolation_level=None)
    try:
        locker.execute("BEGIN IMMEDIATE")
        r = run(dict(env, QUARN_BUSY_MS="100"), "snmp_test_trap")
    finally:
        locker.close()
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (f"snmp_test_trap: write {TRAP}: error 0x8081c204: "
                        "System database stayed locked longer than the wait allows\n")
    absent = subprocess.run([str(QUARN), "get", TRAP], capture_output=True, env=env, timeout=60)
    assert absent.returncode == 1 and b"0x8081c205" in absent.stderr


# Two processes at once

def test_reader_never_sees_a_torn_or_mixed_record(env):
    """A writer replaces one event item in a loop with either of two records
    while the display reads it: every output is one of the two views whole."""
    first = dict(EVENT_5, EventId=1)
    second = dict(EVENT_19, EventId=1)
    path = f"{OUTPUT}/eventid_1"
    publish(env, path, "ixo_event_def", first)
    view_first = run(env, "ixo_show_output", "-d", "1").stdout
    publish(env, path, "ixo_event_def", second)
    view_second = run(env, "ixo_show_output", "-d", "1").stdout
    assert view_first != view_second
    files = []
    for i, doc in enumerate((first, second)):
        f = Path(env["QUARN_DB"]).with_name(f"event{i}.json")
        f.write_text(json.dumps(doc))
        files.append(str(f))
    writer = subprocess.Popen(
        ["bash", "-c", ('while :; do "$0" set "$1" ixo_event_def "$2" || exit 1; '
                        '"$0" set "$1" ixo_event_def "$3" || exit 1; done'), str(QUARN), path, *files],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        seen = set()
        deadline = time.monotonic() + 20
        reads = 0
        while time.monotonic() < deadline and (reads < 60 or len(seen) < 2):
            out = run(env, "ixo_show_output", "-d", "1").stdout
            assert out in (view_first, view_second)
            seen.add(out)
            reads += 1
        assert writer.poll() is None, writer.stderr.read()
        assert len(seen) == 2, "the reader never saw the writer's changes"
    finally:
        writer.kill()
        writer.wait()
