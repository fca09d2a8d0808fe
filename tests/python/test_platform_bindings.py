"""The platform's Python bindings (ixotools.platform) end to end: every record
type through the database and back, the same items and JSON as the quarn tool
makes and shows, refused records that write nothing, platform errors with
their codes and texts, a writer and readers in separate processes, and trace
records shown by the trace display command. Each test has its own database
file and trace folder.

The libraries come from IXO_LIB_DIR, by default the build tree's lib/ (the
test command sets both IXO_BUILD_DIR and IXO_LIB_DIR)."""
import json
import os
import pickle
import re
import subprocess
import sys
import threading

import pytest

from conftest import build

os.environ.setdefault("IXO_LIB_DIR", str(build / "lib"))

# Imported after the library folder is set.
from ixotools.platform import (
    Database,
    Item,
    PlatformError,
    RecordError,
    TraceBuffer,
    database_file,
    record_types,
    strerror,
)

QUARN = build / "bin" / "quarn"
SHOW_TRACE = build / "bin" / "ixo_show_trace"

# Codes and texts from plok.h and the platform's table, written out here so
# that the bindings are checked against them, not against themselves.
QUARN_E_INVALID = (0x8081C201, "Invalid argument to the system database")
QUARN_E_NO_DATABASE = (0x8081C202, "System database file does not exist")
QUARN_E_UNREADABLE = (0x8081C203, "System database file cannot be opened or is not a system database")
QUARN_E_NOT_FOUND = (0x8081C205, "No such item in the system database")
QUARN_E_READ_ONLY = (0x8081C207, "Write through a read-only system database binding")
QUARN_E_TOO_LARGE = (0x8081C209, "Item or name too large for the system database")
QOB_E_WRONG_TYPE = (0x8081C304, "Item holds a record of another type")
MIRTEL_E_INVALID = (0x8081C401, "Invalid argument to the trace library")


@pytest.fixture
def platform(tmp_path, monkeypatch):
    """A database file and a trace folder of the test's own (neither exists
    yet), for the bindings in this process and the tools it runs."""
    for var in ("XDG_STATE_HOME", "QUARN_BUSY_MS", "PLOK_TABLES"):
        monkeypatch.delenv(var, raising=False)
    db = tmp_path / "state" / "quarn.db"
    traces = tmp_path / "traces"
    monkeypatch.setenv("QUARN_DB", str(db))
    monkeypatch.setenv("MIRTEL_DIR", str(traces))
    return db, traces


def quarn(*args, stdin=None):
    r = subprocess.run([str(QUARN), *args], input=stdin, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def point(value_type, arm, value, timestamp):
    return {"value": {"value_type": value_type, arm: value}, "timestamp": timestamp}


U32, U64 = (1 << 32) - 1, (1 << 64) - 1

# Every arm of the value union, with the limits of its kind.
DATA = [
    point(0, "not_set", 0, 0),
    point(1, "val_u32", U32, 1),
    point(2, "val_i32", -(1 << 31), 2),
    point(3, "val_u64", U64, 3),
    point(4, "val_i64", -(1 << 63), 4),
    point(5, "stringdata", {"val_str": "link up — 2 ✓"}, 5),
    point(6, "val_counter32", 6, 6),
    point(7, "val_zero_based_counter32", 7, 7),
    point(8, "val_counter64", 1 << 40, 8),
    point(9, "val_zero_based_counter64", 9, 9),
    point(10, "val_guage32", 10, 10),
    point(11, "val_gauge64", 11, 11),
    point(12, "val_timeticks", 12, 12),
    point(13, "val_timestamp", 1_700_000_000_123, 13),
    point(14, "val_ip_version", 2, 14),
    point(15, "val_dscp", 46, 15),
    point(16, "val_ipv6_flow_label", 0xFFFFF, 16),
    point(17, "val_port_number", 65535, 17),
    point(18, "val_as_number", 4_200_000_000, 18),
    point(19, "ip_prefix", {"prefix_type": 1, "ipv4_prefix": {"val_str": "10.1.0.0/16"}}, 19),
    point(19, "ip_prefix", {"prefix_type": 2, "ipv6_prefix": {"val_str": "2001:db8::/32"}}, U64),
    point(5, "stringdata", {"val_str": None}, 20),
]
CHANGE = {"sensor_path": "netos-infra-statsd-oper:infra-statistics/interfaces/interface/counters",
          "sensor_path_tags": "interface-name=ethernet0/0/1", "sensor_path_message": "", "data": DATA}
NO_CHANGE = {"sensor_path": None, "sensor_path_tags": None, "sensor_path_message": None, "data": []}
EVENT = {"EventId": 7, "change_description": "Input errors rising \"fast\" on\tethernet0/0/1",
         "timestamp": 1_700_000_000_123, "change_list": [CHANGE, NO_CHANGE, CHANGE]}
SHORT = {"eventid": U32, "change_description": "short \\ form", "timestamp": 1}
SENSOR_PATH = {"SensorPath": "netos-infra-statsd-oper:infra-statistics", "Cadence": 30000,
               "IsImplicitlyAdded": 255, "SubscriptionId": U64}
GROUP = {"SensorGroupName": "ixo-default", "SensorPaths": [SENSOR_PATH, {**SENSOR_PATH, "SensorPath": None,
                                                                         "IsImplicitlyAdded": 0}]}
INPUT = {"TotalInputMessages": U32, "TotalOutputMessages": 2, "TotalCollectionErrors": 3, "TotalDecodeErrors": 4,
         "TotalBytesReceived": U64, "TotalBytesSent": 6}
OUTPUT = {"TotalOutputMessages": 1, "TotalNotify": 2, "TotalHints": 3, "TotalPendingSelectorMessages": 4,
          "TotalMdtReads": 5, "TotalEdtEvents": U32}
MEMORY = {"CurrentMemoryTotal": 1 << 30, "CurrentMemoryPy": 1 << 20, "PeakMemoryTotal": U32, "PeakMemoryPy": 0}
TUNER = {"TunerState": 1, "SysCpuState": 2, "SysCpuStae": [1, 2, 3, U32], "SysMemState": 255,
         "SysMemData": [0, 0, 0, 1], "ProcCpuState": 3, "ProcCpuStae": [9, 8, 7, 6], "ProcSoftLimit": 80,
         "ProcMemState": 4, "ProcMemData": [4, 3, 2, 1], "DefaultPathCollectionTotal": U64,
         "DefaultPathCollectionStatus": 5, "DefaultPathCollectionMissedData": [1, 1, 2, 3],
         "UserPathCollectionTotal": 12, "UserPathCollectionStatus": 6, "UserPathCollectionMissedData": [5, 8, 13, 21],
         "TimeInCurrState": 3600, "QuarnPathCount": 40, "ItemCount": 41}
DETECTOR = {"DetectorState": [2, 1, 0, U32]}

# One record of each type, every member given (a record read back shows all
# of its members), every kind of member the type has.
RECORDS = {
    "val_string": {"val_str": "Zeichenkette ü"},
    "data_def": DATA[20],
    "change_list_def": CHANGE,
    "ixo_event_def": EVENT,
    "ixo_events": {"ixo_event": [EVENT, {**EVENT, "EventId": 8, "change_description": None, "change_list": []}]},
    "ixo_event_short_def": SHORT,
    "ixo_events_short": {"ixo_event": [SHORT, {**SHORT, "eventid": 0, "change_description": ""}]},
    "ixo_sensor_paths": SENSOR_PATH,
    "ixo_sensor_groups": GROUP,
    "input_statistics": INPUT,
    "output_statistics": OUTPUT,
    "memory_statistics": MEMORY,
    "tuner_statistics": TUNER,
    "detector_statistics": DETECTOR,
    "ixo_statistics": {"LastTelemetryMessageTimestamp": 1_700_000_000, "LastSelectorOutputTimestamp": 0,
                       "InputStats": INPUT, "OutputStats": OUTPUT, "MemoryStats": MEMORY, "TunerStats": TUNER,
                       "DetectorStats": DETECTOR},
    "ixo_subscription_info": {"SensorGroups": [GROUP, {"SensorGroupName": "", "SensorPaths": []}],
                              "MissedCollections": []},
}


def test_record_types_are_the_tools_and_all_have_a_sample():
    types = record_types()
    help_text = subprocess.run([str(QUARN), "--help"], capture_output=True, text=True, timeout=60).stdout
    assert types == help_text.split("record types:")[1].split()
    assert sorted(RECORDS) == sorted(types)


@pytest.mark.parametrize("type_name", sorted(RECORDS))
def test_round_trip_matches_the_tool(platform, tmp_path, type_name):
    record = RECORDS[type_name]
    with Database("/oper/ixo/gl/", create=True) as db:
        db.set(f"by-bindings/{type_name}", type_name, record)
        assert db.get(f"by-bindings/{type_name}", type_name) == record
        # The tool shows what the bindings wrote ...
        shown = quarn("get", f"/oper/ixo/gl/by-bindings/{type_name}", type_name)
        assert json.loads(shown) == record
        # ... and the bindings read what the tool wrote, the very same item.
        quarn("set", f"/oper/ixo/gl/by-tool/{type_name}", type_name, "-", stdin=json.dumps(record).encode())
        assert db.get(f"by-tool/{type_name}", type_name) == record
        assert quarn("get", f"/oper/ixo/gl/by-tool/{type_name}") == quarn(
            "get", f"/oper/ixo/gl/by-bindings/{type_name}")


def test_missing_members_read_back_as_zero(platform):
    with Database("/t/", create=True) as db:
        db.set("e", "ixo_event_def", {"change_list": [{"data": [{"value": {"value_type": 5}}]}]})
        assert db.get("e", "ixo_event_def") == {
            "EventId": 0, "change_description": None, "timestamp": 0,
            "change_list": [{"sensor_path": None, "sensor_path_tags": None, "sensor_path_message": None,
                             "data": [point(5, "stringdata", {"val_str": None}, 0)]}]}


# (case, type, record, member the codec names, its message when checked whole)
REFUSED = [
    ("unknown member", "ixo_event_short_def", {"eventid": 1, "colour": "red"}, "colour", "colour: unknown member"),
    ("unknown nested member", "ixo_event_def",
     {"change_list": [{}, {"data": [{"value": {"value_type": 1}, "extra": 1}]}]}, "change_list[1].data[0].extra",
     None),
    ("member name with a colon", "ixo_event_short_def", {"a: b": 1}, "a: b", "a: b: unknown member"),
    ("member named JSON", "ixo_event_short_def", {"JSON": 1}, "JSON", "JSON: unknown member"),
    ("member named as the type", "ixo_event_short_def", {"ixo_event_short_def": 1}, "ixo_event_short_def", None),
    ("string for an integer", "ixo_event_short_def", {"eventid": "1"}, "eventid", None),
    ("float for an integer", "ixo_event_short_def", {"eventid": 1.0}, "eventid", None),
    ("bool for an integer", "ixo_sensor_paths", {"IsImplicitlyAdded": True}, "IsImplicitlyAdded", None),
    ("integer for a string", "ixo_event_def", {"EventId": 1, "change_description": 5}, "change_description", None),
    ("object for a list", "ixo_events", {"ixo_event": {}}, "ixo_event", None),
    ("integer in a list of records", "ixo_events", {"ixo_event": [{}, 1]}, "ixo_event[1]", None),
    ("u32 out of range", "ixo_event_def", {"EventId": 1 << 32}, "EventId",
     "EventId: 4294967296 is out of range 0..4294967295"),
    ("negative unsigned", "input_statistics", {"TotalBytesSent": -1}, "TotalBytesSent", None),
    ("u64 out of range", "input_statistics", {"TotalBytesSent": 1 << 64}, "TotalBytesSent", None),
    ("u8 out of range", "ixo_sensor_paths", {"IsImplicitlyAdded": 256}, "IsImplicitlyAdded", None),
    ("i32 out of range", "data_def", point(2, "val_i32", -(1 << 31) - 1, 0), "value.val_i32", None),
    ("short fixed list", "detector_statistics", {"DetectorState": [1, 2, 3]}, "DetectorState", None),
    ("fixed list element out of range", "ixo_statistics",
     {"DetectorStats": {"DetectorState": [1, 2, 3, 1 << 32]}}, "DetectorStats.DetectorState[3]", None),
    ("unknown discriminator", "ixo_event_def",
     {"change_list": [{"data": [point(1, "val_u32", 1, 0), point(0, "not_set", 0, 0), {"value": {"value_type": 25}}]}]},
     "change_list[0].data[2].value", "change_list[0].data[2].value: unknown discriminator 25 of value_type"),
    ("arm the discriminator does not choose", "data_def", point(1, "val_u64", 1, 0), "value.val_u64", None),
    ("missing discriminator", "data_def", {"value": {"val_u32": 1}}, "value", None),
    ("nested unknown discriminator", "data_def", point(19, "ip_prefix", {"prefix_type": 3}, 0), "value.ip_prefix",
     None),
    ("embedded NUL", "val_string", {"val_str": "a\0b"}, "val_str", None),
    ("not an object", "ixo_event_def", ["EventId"], "", "ixo_event_def: expected an object"),
    ("no JSON form", "val_string", {"val_str": b"bytes"}, "", None),
    ("not a number", "ixo_event_short_def", {"eventid": float("nan")}, "", None),
]


@pytest.mark.parametrize("type_name,record,member,message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_record_writes_nothing(platform, type_name, record, member, message):
    good = RECORDS[type_name]
    with Database("/t/", create=True) as db:
        with pytest.raises(RecordError) as refused:
            db.set("new", type_name, record)
        assert refused.value.member == member
        assert isinstance(refused.value, ValueError)
        if message is not None:
            assert str(refused.value) == message
        elif member:
            assert str(refused.value).startswith(member + ": ")
        assert db.list() == []
        # Over an item that is there, the item stays as it was.
        db.set("old", type_name, good)
        before = quarn("get", "/t/old")
        with pytest.raises(RecordError):
            db.set("old", type_name, record)
        assert quarn("get", "/t/old") == before
        assert db.get("old", type_name) == good


def test_unknown_type_and_bad_names_are_refused_before_the_database(platform):
    with Database("/t/", create=True) as db:
        with pytest.raises(ValueError, match="unknown record type 'ixo_evnt_def'") as refused:
            db.set("e", "ixo_evnt_def", EVENT)
        assert not isinstance(refused.value, RecordError)
        with pytest.raises(ValueError, match="unknown record type"):
            db.get("e", "no_such_type")
        # A NUL would cut the name short in C and write another item.
        with pytest.raises(ValueError, match="NUL"):
            db.set("e\0x", "ixo_event_short_def", SHORT)
        with pytest.raises(ValueError, match="NUL"):
            db.delete("e\0x")
        assert db.list() == []
    with pytest.raises(ValueError, match="NUL"):
        Database("/t/\0/", create=True)


def test_list_delete_and_names_that_are_not_utf8(platform):
    with Database("/oper/ixo/gl/", create=True) as db:
        for name in ("output/events/eventid_2", "output/events/eventid_1", "stats", "caf\udce9"):
            db.set(name, "ixo_event_short_def", SHORT)
        items = db.list("output/")
        assert [i.path for i in items] == ["/oper/ixo/gl/output/events/eventid_1",
                                           "/oper/ixo/gl/output/events/eventid_2"]
        assert all(isinstance(i, Item) and i.kind == 2 for i in items)
        listed = quarn("list", "/oper/ixo/gl/output/").decode().splitlines()
        assert [int(line.split("\t")[2]) for line in listed] == [i.length for i in items]
        # A name holding bytes that are not UTF-8 is listed and reached again.
        odd = [i for i in db.list() if i.path.startswith("/oper/ixo/gl/caf")]
        assert [i.path for i in odd] == ["/oper/ixo/gl/caf\udce9"]
        assert db.get(odd[0].path[len("/oper/ixo/gl/"):], "ixo_event_short_def") == SHORT
        db.delete("caf\udce9")
        db.delete("output/events/eventid_1")
        assert [i.path for i in db.list()] == ["/oper/ixo/gl/output/events/eventid_2", "/oper/ixo/gl/stats"]
    # A connection bound to an item path reaches that item with the empty name.
    with Database("/oper/ixo/gl/stats") as item:
        assert item.get("", "ixo_event_short_def") == SHORT
        assert [i.path for i in item.list()] == ["/oper/ixo/gl/stats"]


# (case, bytes): a plain value comes back byte for byte, whatever it holds.
PLAIN_VALUES = [
    ("empty", b""),
    ("NUL and bytes that are no UTF-8", b"\0\xff\xfe\0a"),
    ("JSON document", '{"device":"r1 — ü","score":null}'.encode()),
    ("a megabyte", bytes(range(256)) * 4096),
]


@pytest.mark.parametrize("value", [c[1] for c in PLAIN_VALUES], ids=[c[0] for c in PLAIN_VALUES])
def test_plain_values_round_trip_and_the_tool_shows_their_bytes(platform, value):
    with Database("/oper/ixo/gl/", create=True) as db:
        db.set_value("v", value)
        assert db.get_value("v") == value
        assert db.list() == [Item("/oper/ixo/gl/v", 1, len(value))]
        db.set_value("v", memoryview(b"replaced"))
        assert db.get_value("v") == b"replaced"
    # The tool's hex dump ends each line with the bytes as text.
    dump = quarn("get", "/oper/ixo/gl/v").decode()
    assert "|replaced|" in dump


def test_plain_values_and_records_do_not_read_as_one_another(platform):
    with Database("/t/", create=True) as db:
        db.set_value("value", b"12345678")
        db.set("record", "ixo_event_short_def", SHORT)
        with pytest.raises(PlatformError) as e:
            db.get_value("record")
        expect_platform_error(e.value, "quarn_item_get /t/record", QUARN_E_NOT_FOUND)
        with pytest.raises(PlatformError) as e:
            db.get("value", "ixo_event_short_def")
        assert (e.value.code, e.value.text) == QUARN_E_NOT_FOUND
        with pytest.raises(PlatformError) as e:
            db.get_value("missing")
        expect_platform_error(e.value, "quarn_item_get /t/missing", QUARN_E_NOT_FOUND)


def test_plain_values_refused_write_nothing(platform):
    with Database("/t/", create=True) as db:
        db.set_value("old", b"kept")
        # Past the largest item: refused before its length could wrap round 32 bits.
        with pytest.raises(PlatformError) as e:
            db.set_value("old", bytes((64 << 20) + 1))
        assert (e.value.code, e.value.text) == QUARN_E_TOO_LARGE
        assert str(e.value).startswith("quarn_item_set /t/old (67108865 bytes): ")
        with pytest.raises(TypeError, match="bytes, not str"):
            db.set_value("old", "text")
        with pytest.raises(ValueError, match="NUL"):
            db.set_value("old\0x", b"x")
        assert db.get_value("old") == b"kept"
        assert [i.path for i in db.list()] == ["/t/old"]
    with Database("/t/", read_only=True) as db:
        with pytest.raises(PlatformError) as e:
            db.set_value("old", b"new")
        assert (e.value.code, e.value.text) == QUARN_E_READ_ONLY
        assert db.get_value("old") == b"kept"


def test_closed_connection_and_buffer_refuse_calls(platform):
    db = Database("/t/", create=True)
    db.close()
    db.close()
    with pytest.raises(ValueError, match="closed"):
        db.get("x", "val_string")
    trace = TraceBuffer("ixo/events")
    trace.close()
    trace.close()
    with pytest.raises(ValueError, match="closed"):
        trace.write(0x10100000001, "x")


def expect_platform_error(error, operation, code_text):
    code, text = code_text
    assert error.code == code
    assert error.text == text == strerror(code)
    assert str(error) == f"{operation}: 0x{code:08X} {text}"


def test_platform_errors_carry_code_and_text(platform, tmp_path, monkeypatch):
    db_file, _ = platform
    with pytest.raises(PlatformError) as e:
        Database("/oper/ixo/gl/")
    expect_platform_error(e.value, "_quarn_bind /oper/ixo/gl/", QUARN_E_NO_DATABASE)
    assert not db_file.exists()  # nothing made without create

    with pytest.raises(PlatformError) as e:
        Database("relative/", create=True)
    expect_platform_error(e.value, "_quarn_bind relative/", QUARN_E_INVALID)

    with Database("/oper/ixo/gl/", create=True) as db:
        db.set("stats", "ixo_event_short_def", SHORT)
        with pytest.raises(PlatformError) as e:
            db.get("missing", "ixo_event_short_def")
        expect_platform_error(e.value, "quarn_item_get /oper/ixo/gl/missing", QUARN_E_NOT_FOUND)
        with pytest.raises(PlatformError) as e:
            db.delete("missing")
        expect_platform_error(e.value, "quarn_item_delete /oper/ixo/gl/missing", QUARN_E_NOT_FOUND)
        with pytest.raises(PlatformError) as e:
            db.get("stats", "ixo_statistics")
        expect_platform_error(e.value, "ixo_records_decode ixo_statistics /oper/ixo/gl/stats", QOB_E_WRONG_TYPE)

    with Database("/oper/ixo/gl/", read_only=True) as db:
        for write in (lambda: db.set("stats", "ixo_event_short_def", {}), lambda: db.delete("stats")):
            with pytest.raises(PlatformError) as e:
                write()
            assert (e.value.code, e.value.text) == QUARN_E_READ_ONLY
        assert str(e.value) == (f"quarn_item_delete /oper/ixo/gl/stats: 0x{QUARN_E_READ_ONLY[0]:08X} "
                                f"{QUARN_E_READ_ONLY[1]}")
        assert db.get("stats", "ixo_event_short_def") == SHORT

    with pytest.raises(PlatformError) as e:
        TraceBuffer("../outside")
    expect_platform_error(e.value, "mirtel_open ../outside", MIRTEL_E_INVALID)

    garbage = tmp_path / "garbage.db"
    garbage.write_bytes(b"not a database " * 100)
    monkeypatch.setenv("QUARN_DB", str(garbage))
    with pytest.raises(PlatformError) as e:
        Database("/t/")
    expect_platform_error(e.value, "_quarn_bind /t/", QUARN_E_UNREADABLE)

    # The exceptions cross process boundaries whole (multiprocessing pickles them).
    for error in (e.value, RecordError("EventId: expected an integer", "EventId")):
        copy = pickle.loads(pickle.dumps(error))
        assert (type(copy), str(copy), copy.args) == (type(error), str(error), error.args)
        assert copy.__dict__ == error.__dict__


@pytest.mark.parametrize("code,text", [
    (0, "Success"),
    (0x8081C207, QUARN_E_READ_ONLY[1]),
    (0x8081C207 - (1 << 32), QUARN_E_READ_ONLY[1]),  # as the C functions return it
    (0x8081C30A, "JSON form of a record is malformed or does not fit its record type"),
    (0x8081C2FF, "Unknown error 0x8081c2ff (module 129, code 49919)"),
])
def test_strerror(code, text):
    assert strerror(code) == text


@pytest.mark.parametrize("code", [1 << 32, -(1 << 31) - 1])
def test_strerror_refuses_what_is_not_a_code(code):
    with pytest.raises(ValueError, match="is not a 32-bit error code"):
        strerror(code)


WORKER = r"""
import json, sys, time
from pathlib import Path
from ixotools.platform import Database

def version(k):
    # Sizes differ from version to version, so a torn item could not decode
    # as any of them.
    return {"EventId": k, "change_description": "v%d " % k * (1 + k % 7), "timestamp": k * 1000 + k,
            "change_list": [{"sensor_path": "p%d/%d" % (k, i), "sensor_path_tags": None,
                             "sensor_path_message": str(k) * i,
                             "data": [{"value": {"value_type": 3, "val_u64": k * i}, "timestamp": k}]}
                            for i in range(k % 5)]}

role, count, stop = sys.argv[1], int(sys.argv[2]), Path(sys.argv[3])
if role == "init":
    with Database("/oper/ixo/gl/", create=True) as db:
        db.set("output/events/eventid_1", "ixo_event_def", version(0))
elif role == "writer":
    with Database("/oper/ixo/gl/") as db:
        for k in range(1, count + 1):
            db.set("output/events/eventid_1", "ixo_event_def", version(k))
else:
    with Database("/oper/ixo/gl/", read_only=True) as db:
        seen, bad = [], 0
        print("ready", flush=True)
        while True:
            last = stop.exists()
            record = db.get("output/events/eventid_1", "ixo_event_def")
            seen.append(record["EventId"])
            bad += record != version(record["EventId"])
            if last:
                break
        print(json.dumps({"seen": seen, "bad": bad}), flush=True)
"""


def test_writer_and_readers_in_separate_processes(platform, tmp_path):
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    stop = tmp_path / "stop"
    count = 300

    def start(role):
        return subprocess.Popen([sys.executable, str(script), role, str(count), str(stop)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    init = start("init")
    assert init.wait(timeout=60) == 0, init.stderr.read()
    readers = [start("reader") for _ in range(2)]
    try:
        for r in readers:
            assert r.stdout.readline() == "ready\n", r.stderr.read()
        writer = start("writer")
        assert writer.wait(timeout=300) == 0, writer.stderr.read()
    finally:
        stop.touch()
    for r in readers:
        out, err = r.communicate(timeout=120)
        assert r.returncode == 0, err
        result = json.loads(out)
        assert result["bad"] == 0
        seen = result["seen"]
        # Every read is a whole version, versions never go back, and a
        # reader reads from before the first write until after the last.
        assert seen == sorted(seen)
        assert seen[0] == 0 and seen[-1] == count


def test_threads_share_a_connection(platform):
    failures = []
    with Database("/t/", create=True) as db:
        def work(n):
            try:
                for k in range(50):
                    record = {**SHORT, "eventid": n * 1000 + k}
                    db.set(f"thread{n}", "ixo_event_short_def", record)
                    if db.get(f"thread{n}", "ixo_event_short_def") != record:
                        failures.append((n, k))
            except Exception as e:  # noqa: BLE001 (reported below)
                failures.append(e)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []
        assert [i.path for i in db.list()] == [f"/t/thread{n}" for n in range(4)]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_does_not_use_or_close_the_parents_connection(platform):
    with Database("/t/", create=True) as db:
        db.set("before", "ixo_event_short_def", SHORT)
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                db.get("before", "ixo_event_short_def")
            except RuntimeError:
                status = 0
            db.close()  # must leave the parent's connection alone
            os._exit(status)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        db.set("after", "ixo_event_short_def", SHORT)
        assert db.get("before", "ixo_event_short_def") == SHORT
    assert json.loads(quarn("get", "/t/after", "ixo_event_short_def")) == SHORT


TIME_TEXT = r"\w{3} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}"
EVENT_OUTPUT = 0x80400110001  # four arguments, the fourth a string


def test_trace_records_show_in_the_trace_display(platform):
    with TraceBuffer("ixo/events") as trace:
        trace.write(EVENT_OUTPUT, 2, 9, 1_700_000_000_123, "spike")
        trace.write(EVENT_OUTPUT, 1, -1, 0, "")  # a negative integer is its 64-bit two's complement
    env = dict(os.environ, TZ="UTC")
    r = subprocess.run([str(SHOW_TRACE), "-T"], capture_output=True, text=True, env=env, timeout=60)
    assert (r.returncode, r.stderr) == (0, "")
    lines = r.stdout.splitlines()
    assert len(lines) == 2
    assert re.fullmatch(
        TIME_TEXT + r" ixo/events: Ixo-output: Number of Events 2, Id : 9, "
        r"Timestamp: Tue 2023-11-14 22:13:20:123 \(1700000000123\), Description : \{ spike \}", lines[0]), lines[0]
    assert re.fullmatch(
        TIME_TEXT + r" ixo/events: Ixo-output: Number of Events 1, Id : -1, Timestamp: N\.A \(0\), "
        r"Description : \{  \}", lines[1]), lines[1]


MISMATCHED = [
    ("too few", EVENT_OUTPUT, (2, 9, 1)),
    ("too many", EVENT_OUTPUT, (2, 9, 1, "x", 5)),
    ("none for four", EVENT_OUTPUT, ()),
    ("integer for the string", EVENT_OUTPUT, (2, 9, 1, 4)),
    ("string for an integer", EVENT_OUTPUT, ("2", 9, 1, "x")),
    ("float for an integer", EVENT_OUTPUT, (2.0, 9, 1, "x")),
    ("integer past 64 bits", EVENT_OUTPUT, (1 << 64, 9, 1, "x")),
    ("integer below 64 bits", EVENT_OUTPUT, (-(1 << 63) - 1, 9, 1, "x")),
    ("NUL in the string", EVENT_OUTPUT, (2, 9, 1, "a\0b")),
    ("more arguments than a record holds", 0x50000110001, (1, 2, 3, 4, 5)),
    ("identifier past 64 bits", 1 << 64, ()),
    ("negative identifier", -1, ()),
]


@pytest.mark.parametrize("identifier,args", [c[1:] for c in MISMATCHED], ids=[c[0] for c in MISMATCHED])
def test_mismatched_arguments_write_nothing(platform, identifier, args):
    with TraceBuffer("ixo/events") as trace:
        with pytest.raises(ValueError):  # noqa: PT011 - each row is refused for its own reason
            trace.write(identifier, *args)
        trace.write(EVENT_OUTPUT, 3, 4, 5, "after")
    r = subprocess.run([str(SHOW_TRACE), "-T"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert len(r.stdout.splitlines()) == 1 and "Description : { after }" in r.stdout


LIBRARIES = ["libquarn.so", "libqob.so", "libmirtel.so", "libplok.so", "libcext.so", "libixo_errors.so",
             "libixo_output_qob_descr.so", "libping_qob_descr.so", "libixo_records.so"]


@pytest.mark.parametrize("name", LIBRARIES)
def test_build_tree_lib_folder_holds_each_library(name):
    """The build tree lays its libraries out as an installation does: each is
    a file of its own in lib/, not a link to where it was built."""
    path = build / "lib" / name
    assert path.is_file() and not path.is_symlink()


LOADER_CHECK = """
from ixotools.platform import Database, record_types, strerror
assert len(record_types()) == 16
with Database("/t/", create=True) as db:
    db.set("x", "val_string", {"val_str": "found"})
    print(db.get("x", "val_string")["val_str"], strerror(0))
"""


def test_libraries_found_by_the_system_loader_or_the_named_folder(platform, tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "IXO_LIB_DIR"}
    env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [str(build / "lib"), env.get("LD_LIBRARY_PATH")]))
    r = subprocess.run([sys.executable, "-c", LOADER_CHECK], capture_output=True, text=True, env=env, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, "found Success\n", "")
    # A folder without the libraries is named in the failure.
    env = dict(os.environ, IXO_LIB_DIR=str(tmp_path))
    r = subprocess.run([sys.executable, "-c", LOADER_CHECK], capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 1
    assert f"cannot load the platform library libplok.so from IXO_LIB_DIR={tmp_path}" in r.stderr


# Settings (relative to the test's folder; None: unset, "": empty) -> where
# quarn makes the database file.
LOCATIONS = [
    ("QUARN_DB first", "/q.db", "/xdg", "/home", "/q.db"),
    ("XDG_STATE_HOME next", None, "/xdg", "/home", "/xdg/quarn/quarn.db"),
    ("HOME last", None, None, "/home", "/home/.local/state/quarn/quarn.db"),
    ("empty values are unset", "", "", "/home", "/home/.local/state/quarn/quarn.db"),
    ("relative QUARN_DB from the working folder", "rel/../q.db", None, "/home", "/rel/../q.db"),
]


@pytest.mark.parametrize("quarn_db, state, home, expect", [c[1:] for c in LOCATIONS], ids=[c[0] for c in LOCATIONS])
def test_database_file_is_where_quarn_makes_the_database(platform, tmp_path, monkeypatch, quarn_db, state, home,
                                                        expect):
    (tmp_path / "rel").mkdir()
    monkeypatch.chdir(tmp_path)
    for var, value in (("QUARN_DB", quarn_db), ("XDG_STATE_HOME", state), ("HOME", home)):
        if value is None:
            monkeypatch.delenv(var, raising=False)
        else:
            monkeypatch.setenv(var, f"{tmp_path}{value}" if value.startswith("/") else value)
    Database("/", create=True).close()
    assert database_file() == f"{tmp_path}{expect}"
    assert os.path.isfile(database_file())


def test_database_file_is_none_without_settings(monkeypatch):
    for var in ("QUARN_DB", "XDG_STATE_HOME", "HOME"):
        monkeypatch.delenv(var, raising=False)
    assert database_file() is None
