"""The quarn tool end to end: records published from JSON and shown back,
items listed and removed, refused documents that store nothing, database
errors named by code and text, and usage errors. Each test has its own
database file under pytest's temporary folder."""
import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import build

TOOL = Path(os.environ.get("QUARN_TOOL", build / "bin" / "quarn"))
EVENT_PATH = "/oper/ixo/gl/output/events/eventid_7"


def data(value_type, arm, value, timestamp):
    return {"value": {"value_type": value_type, arm: value}, "timestamp": timestamp}


# An event whose change list carries values of several arms: unsigned and
# signed 32 and 64 bits, a string record, an enumeration and a prefix.
EVENT = {
    "EventId": 7,
    "change_description": "interface flap on eth0 — 3 changes",
    "timestamp": 1700000000123,
    "change_list": [
        {
            "sensor_path": "netos-infra-statsd-oper:infra-statistics/interfaces",
            "sensor_path_tags": "interface-name=eth0",
            "sensor_path_message": "counters moved",
            "data": [
                data(1, "val_u32", 4294967295, 1),
                data(2, "val_i32", -2147483648, 2),
                data(3, "val_u64", 18446744073709551615, 3),
                data(4, "val_i64", -9223372036854775808, 4),
                data(5, "stringdata", {"val_str": "up"}, 5),
                data(14, "val_ip_version", 2, 6),
            ],
        },
        {"sensor_path": "b", "sensor_path_tags": None, "sensor_path_message": "", "data": []},
    ],
}


@pytest.fixture
def env(tmp_path):
    e = dict(os.environ)
    for var in ("XDG_STATE_HOME", "QUARN_BUSY_MS"):
        e.pop(var, None)
    e["QUARN_DB"] = str(tmp_path / "state" / "quarn.db")
    return e


def quarn(env, *args, stdin=None):
    return subprocess.run([str(TOOL), *args], input=stdin, capture_output=True, env=env, timeout=60)


def write_json(tmp_path, doc, name="doc.json"):
    f = tmp_path / name
    f.write_text(doc if isinstance(doc, str) else json.dumps(doc))
    return str(f)


def test_event_round_trip(env, tmp_path):
    r = quarn(env, "set", EVENT_PATH, "ixo_event_def", write_json(tmp_path, EVENT))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    r = quarn(env, "get", EVENT_PATH, "ixo_event_def")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == EVENT


def test_standard_input_and_replacement(env):
    short = {"eventid": 9, "change_description": "first", "timestamp": 1}
    assert quarn(env, "set", "/e", "ixo_event_short_def", "-", stdin=json.dumps(short).encode()).returncode == 0
    short["change_description"] = "second"
    assert quarn(env, "set", "/e", "ixo_event_short_def", "-", stdin=json.dumps(short).encode()).returncode == 0
    assert json.loads(quarn(env, "get", "/e", "ixo_event_short_def").stdout) == short


def test_get_without_type_is_a_hex_dump(env, tmp_path):
    assert quarn(env, "set", EVENT_PATH, "ixo_event_def", write_json(tmp_path, EVENT)).returncode == 0
    r = quarn(env, "get", EVENT_PATH)
    assert r.returncode == 0
    lines = r.stdout.decode().splitlines()
    assert lines[0].startswith("00000000  51 4f 42 ")  # the codec's "QOB" header
    assert "|QOB" in lines[0]
    # Offsets step by 16 and the byte count matches the listed length.
    count = sum(len(line[10:58].split()) for line in lines)
    assert [int(line[:8], 16) for line in lines] == list(range(0, 16 * len(lines), 16))
    listed = quarn(env, "list", EVENT_PATH).stdout.decode().split("\t")
    assert int(listed[2]) == count


def test_list_and_delete(env, tmp_path):
    f = write_json(tmp_path, {"eventid": 1, "change_description": "x", "timestamp": 2})
    for p in ("/oper/ixo/gl/output/events/eventid_2", "/oper/ixo/gl/output/events/eventid_1", "/oper/other"):
        assert quarn(env, "set", p, "ixo_event_short_def", f).returncode == 0
    r = quarn(env, "list", "/oper/ixo/")
    assert r.returncode == 0
    rows = [line.split("\t") for line in r.stdout.decode().splitlines()]
    assert [row[0] for row in rows] == ["/oper/ixo/gl/output/events/eventid_1", "/oper/ixo/gl/output/events/eventid_2"]
    assert all(row[1] == "record" and int(row[2]) > 0 for row in rows)
    assert len(quarn(env, "list").stdout.decode().splitlines()) == 3

    assert quarn(env, "delete", "/oper/ixo/gl/output/events/eventid_1").returncode == 0
    assert quarn(env, "list", "/oper/ixo/").stdout.decode().splitlines()[0].startswith(
        "/oper/ixo/gl/output/events/eventid_2\t")
    r = quarn(env, "delete", "/oper/ixo/gl/output/events/eventid_1")
    assert r.returncode == 1
    assert b"0x8081c205" in r.stderr and b"No such item in the system database" in r.stderr


REFUSED = [
    ("unknown member", {"EventId": 1, "colour": "red"}, b"colour"),
    ("out of range", {"EventId": 4294967296}, b"EventId"),
    ("wrong kind", {"EventId": 1, "change_description": 5}, b"change_description"),
    ("unknown discriminator", {"change_list": [{"data": [{"value": {"value_type": 25}}]}]}, b"value_type"),
    ("syntax", '{"EventId": 1,', b"JSON"),
]


@pytest.mark.parametrize("doc,member", [(d, m) for _, d, m in REFUSED], ids=[n for n, _, _ in REFUSED])
def test_refused_document_stores_nothing(env, tmp_path, doc, member):
    db = Path(env["QUARN_DB"])
    r = quarn(env, "set", EVENT_PATH, "ixo_event_def", write_json(tmp_path, doc))
    assert r.returncode == 1
    assert member in r.stderr
    assert not db.exists()  # not even the database was made
    # Over an item that is there, the item stays as it was.
    assert quarn(env, "set", EVENT_PATH, "ixo_event_def", write_json(tmp_path, EVENT, "good.json")).returncode == 0
    before = quarn(env, "get", EVENT_PATH).stdout
    r = quarn(env, "set", EVENT_PATH, "ixo_event_def", write_json(tmp_path, doc))
    assert r.returncode == 1
    assert quarn(env, "get", EVENT_PATH).stdout == before


@pytest.mark.parametrize("args,code,text", [
    (["get", EVENT_PATH], "0x8081c202", "System database file does not exist"),
    (["list"], "0x8081c202", "System database file does not exist"),
    (["delete", EVENT_PATH], "0x8081c202", "System database file does not exist"),
], ids=["get", "list", "delete"])
def test_missing_database(env, args, code, text):
    r = quarn(env, *args)
    assert r.returncode == 1
    assert r.stdout == b""
    assert code.encode() in r.stderr and text.encode() in r.stderr
    assert not Path(env["QUARN_DB"]).exists()


def test_database_errors_are_named(env, tmp_path):
    Path(env["QUARN_DB"]).parent.mkdir(parents=True)
    Path(env["QUARN_DB"]).write_bytes(b"not a database" * 100)
    r = quarn(env, "get", EVENT_PATH)
    assert r.returncode == 1 and b"0x8081c203" in r.stderr
    Path(env["QUARN_DB"]).unlink()
    assert quarn(env, "set", EVENT_PATH, "ixo_event_def", write_json(tmp_path, EVENT)).returncode == 0
    r = quarn(env, "get", EVENT_PATH, "ixo_statistics")  # a record of another type
    assert r.returncode == 1 and b"0x8081c304" in r.stderr and b"another type" in r.stderr
    r = quarn(env, "set", "/x", "ixo_event_def", str(tmp_path / "missing.json"))
    assert r.returncode == 1 and b"cannot read" in r.stderr


@pytest.mark.parametrize("args", [
    [], ["bogus"], ["set", "/a"], ["set", "/a", "ixo_event_def"], ["set", "/a", "no_such_type", "f.json"],
    ["set", "relative", "ixo_event_def", "f.json"], ["get"], ["get", "relative"], ["get", "/a", "no_such_type"],
    ["get", "/a", "ixo_event_def", "extra"], ["list", "/a", "/b"], ["list", "relative"], ["delete"],
    ["delete", "/a", "/b"], ["--help", "extra"],
])
def test_usage_errors(env, args):
    r = quarn(env, *args)
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.startswith(b"quarn: ")
    assert not Path(env["QUARN_DB"]).exists()


def test_help_lists_the_types(env):
    r = quarn(env, "--help")
    assert r.returncode == 0
    assert b"usage: quarn set PATH TYPE FILE.json" in r.stdout
    types = r.stdout.decode().split("record types:")[1].split()
    assert len(types) == 16 and "ixo_event_def" in types and "ixo_subscription_info" in types


@pytest.mark.parametrize("name,shown", [
    ("\x1b[2Jname\nnext\\", r"\x1b[2Jname\x0anext\x5c"),
    ("del\x7f", r"del\x7f"),
    ("csi\u009b1m", r"csi\xc2\x9b1m"),  # a C1 control, as UTF-8
    ("flap — é", "flap — é"),  # printable UTF-8 is kept
], ids=["C0 and backslash", "DEL", "C1", "UTF-8"])
def test_list_escapes_bytes_that_could_drive_the_terminal(env, tmp_path, name, shown):
    f = write_json(tmp_path, {"eventid": 1})
    assert quarn(env, "set", f"/odd/{name}", "ixo_event_short_def", f).returncode == 0
    r = quarn(env, "list", "/odd/")
    assert r.returncode == 0
    assert r.stdout.decode().split("\t")[0] == f"/odd/{shown}"
