"""The trace display commands end to end: records written with the mirtel
tool into buffers of the test's own folder, the commands run as processes,
the decoded texts, the buffers shown and the exit status compared."""
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import build

MIRTEL = Path(os.environ.get("MIRTEL_TOOL", build / "bin" / "mirtel"))
TRACE = build / "bin"
# "<time text> <buffer>: <text>", the time being that of writing.
LINE = re.compile(r"^\w{3} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} (\S+): (.*)$")


@pytest.fixture
def env(tmp_path):
    e = {k: v for k, v in os.environ.items() if k not in ("XDG_STATE_HOME", "MIRTEL_SLOTS")}
    e.update(MIRTEL_DIR=str(tmp_path / "traces"), TZ="UTC")
    return e


def write(env, buffer, identifier, *args):
    r = subprocess.run([str(MIRTEL), "write", buffer, hex(identifier), *map(str, args)], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


def show(env, command, *options):
    r = subprocess.run([str(TRACE / command), *options], env=env, capture_output=True, text=True, timeout=60)
    shown = []
    for line in r.stdout.splitlines():
        m = LINE.match(line)
        assert m, line
        shown.append((m.group(1), m.group(2)))
    return r.returncode, shown, r.stderr


# One record in each buffer of the detection process.
IXO_RECORDS = [
    ("ixo/errors", 0x10100020003, ["disk full"], "Error : with error msg [disk full] "),
    ("ixo/basic", 0x200010005, [1, 2], "msg:role_change, new:0x1, old:0x2"),
    ("ixo/func", 0x10200040002, ["collect", -1], "Exit  : [collect][rc:-1]"),
    ("ixo/internal", 0x10100080001, ["internal"], "[P]: internal"),
    ("ixo/pybasic", 0x10100120001, ["pybasic"], "[P]: pybasic"),
    ("ixo/pyerror", 0x10100140001, ["pyerror"], "[P]: pyerror"),
    ("ixo/pydetails", 0x10100180001, ["pydetails"], "[P]: pydetails"),
    ("ixo/events", 0x80400110001, [2, 9, 1500, "spike on Gi0/0/0/1"],
     ("Ixo-output: Number of Events 2, Id : 9, Timestamp: Thu 1970-01-01 00:00:01:500 (1500), "
      "Description : { spike on Gi0/0/0/1 }")),
]
BY_BUFFER = {buffer: (buffer, text) for buffer, _, _, text in IXO_RECORDS}
SEVEN = ["ixo/errors", "ixo/basic", "ixo/func", "ixo/internal", "ixo/pybasic", "ixo/pyerror", "ixo/pydetails"]


@pytest.fixture
def ixo_traces(env):
    for buffer, identifier, args, _ in IXO_RECORDS:
        write(env, buffer, identifier, *args)
    return env


@pytest.mark.parametrize("options,buffers", [
    ([], ["ixo/errors"]),
    (["-E"], ["ixo/errors"]),
    (["-B"], ["ixo/basic"]),
    (["-D"], ["ixo/func"]),
    (["-I"], ["ixo/internal"]),
    (["-W"], ["ixo/pybasic"]),
    (["-C"], ["ixo/pyerror"]),
    (["-G"], ["ixo/pydetails"]),
    (["-T"], ["ixo/events"]),
    (["-A"], SEVEN),
    (["-A", "-T"], SEVEN),  # the events buffer is never part of a combination
    (["-T", "-E"], ["ixo/errors"]),
    (["-G", "-B"], ["ixo/basic", "ixo/pydetails"]),  # shown in buffer order
    (["-BDIW"], ["ixo/basic", "ixo/func", "ixo/internal", "ixo/pybasic"]),
    (["-Z", "-D"], ["ixo/func"]),  # other letters are passed over
], ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_ixo_show_trace_selects_buffers(ixo_traces, options, buffers):
    status, shown, _ = show(ixo_traces, "ixo_show_trace", *options)
    assert status == 0
    assert shown == [BY_BUFFER[b] for b in buffers]


def test_ixo_show_trace_shows_records_oldest_first(env):
    for i in range(3):
        write(env, "ixo/basic", 0x100010001, i)
    write(env, "ixo/errors", 0x100020007, 0x8081C202)
    _, shown, _ = show(env, "ixo_show_trace", "-B")
    assert shown == [("ixo/basic", f"Inputdata:{i}") for i in range(3)]
    _, shown, _ = show(env, "ixo_show_trace")
    assert shown == [("ixo/errors", ("Error : quarn_bind() failed with error 0x8081c202 : "
                                     "System database file does not exist"))]


def test_ixo_show_trace_reports_records_it_does_not_know(env):
    write(env, "ixo/basic", 0x100010008, 1)  # message number 8 is not a basic trace point
    write(env, "ixo/basic", 0x100010001, 5)
    status, _, _ = show(env, "ixo_show_trace", "-B")
    r = subprocess.run([str(TRACE / "ixo_show_trace"), "-B"], env=env, capture_output=True, text=True, timeout=60)
    assert status == 0
    lines = r.stdout.splitlines()
    assert len(lines) == 2 and lines[1].endswith("ixo/basic: Inputdata:5")
    assert "0x100010008" in lines[0]


def test_ixo_show_trace_without_records_shows_nothing(env):
    status, shown, stderr = show(env, "ixo_show_trace", "-A")
    assert (status, shown, stderr) == (0, [], "")


@pytest.mark.parametrize("options,buffers", [
    (["-E"], ["fructrlmib/error"]),
    (["-I"], ["fructrlmib/info"]),
    (["-A"], ["fructrlmib/error", "fructrlmib/info"]),
    (["-E", "-A"], ["fructrlmib/error", "fructrlmib/info"]),
    (["-A", "-I"], ["fructrlmib/info"]),  # the last one wins
])
def test_fructrlmib_show_trace(env, options, buffers):
    write(env, "fructrlmib/info", 1)
    write(env, "fructrlmib/error", 2)
    write(env, "fructrlmib/info", 3)
    texts = {"fructrlmib/error": ["frucontrolmib_admin_handle_noti_events : bad input info_p parameter"],
             "fructrlmib/info": ["frucontrolmib_admin_handle_noti_events : entering.",
                                 "frucontrolmib_admin_handle_noti_events : exiting."]}
    status, shown, stderr = show(env, "fructrlmib_show_trace", *options)
    assert (status, stderr) == (0, "")
    assert shown == [(b, t) for b in buffers for t in texts[b]]


ARGUMENT_MISSING = "Argument Missing:\n\t-A  :All traces\n\t-I  :Info traces\n\t-E  :Error traces\n"


@pytest.mark.parametrize("options", [[], ["-Z"], ["operand"]], ids=["no options", "unknown option", "operand"])
def test_fructrlmib_show_trace_needs_a_buffer(env, options):
    r = subprocess.run([str(TRACE / "fructrlmib_show_trace"), *options], env=env, capture_output=True, text=True,
                       timeout=60)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.endswith(ARGUMENT_MISSING)


NOT_FOUND = 0x9EDE0004  # the detection service's own table, code 4
NOT_FOUND_TEXT = "Requested entity was not found"
# Every trace point of the detection process: buffer, identifier, arguments, text.
EVERY_TRACE_POINT = [
    ("ixo/errors", 0x100020001, [4294967295], "Invalid Data [4294967295] "),
    ("ixo/errors", 0x100020002, [12], "Error : with code [12] "),
    ("ixo/errors", 0x10100020003, ["boom"], "Error : with error msg [boom] "),
    ("ixo/errors", 0x30300020004, ["detector.py", "run", 88], "[detector.py:run:88] "),
    ("ixo/errors", 0x10100020005, ["text"], "[P]: text"),
    ("ixo/errors", 0x10100020006, ["bad"], " Error : bad"),
    ("ixo/errors", 0x100020007, [NOT_FOUND], f"Error : quarn_bind() failed with error 0x9ede0004 : {NOT_FOUND_TEXT}"),
    ("ixo/errors", 0x100020008, [NOT_FOUND],
     f"msg:quarn register notification for mdt root, err:0x9ede0004, errstr:{NOT_FOUND_TEXT}"),
    ("ixo/errors", 0x100020009, [NOT_FOUND],
     f"Error : quarn_edm_fns_init() failed with error 0x9ede0004 : {NOT_FOUND_TEXT}"),
    ("ixo/errors", 0x10002000A, [NOT_FOUND],
     f"Error : quarn_register_edm2() failed with error 0x9ede0004 : {NOT_FOUND_TEXT}"),
    ("ixo/errors", 0x10002000B, [NOT_FOUND],
     f"Error : qob_register_all_ixo_oper_qobs() failed with error 0x9ede0004 : {NOT_FOUND_TEXT}"),
    ("ixo/errors", 0x10002000C, [NOT_FOUND], f"Failed to Initialise Exporter err:0x9ede0004, errstr:{NOT_FOUND_TEXT}"),
    ("ixo/errors", 0x10002000D, [NOT_FOUND], f"Failed to Export data to EDT err:0x9ede0004, errstr:{NOT_FOUND_TEXT}"),
    ("ixo/basic", 0x100010001, [5], "Inputdata:5"),
    ("ixo/basic", 0x10100010002, ["up"], "Event:up"),
    ("ixo/basic", 0x100010003, [255], "msg:sent_pulse, event:0xff"),
    ("ixo/basic", 0x100010004, [15], "msg:signal_handler, sig:0xf"),
    ("ixo/basic", 0x200010005, [1, 2], "msg:role_change, new:0x1, old:0x2"),
    ("ixo/basic", 0x100010006, [3], "msg:verify_ixo_en, event:0x3"),
    ("ixo/basic", 0x100010007, [4], "msg:verify_ixo_input_mdt-sensor-group-id, event:0x4"),
    ("ixo/func", 0x10100040001, ["f"], "Entry : [f]"),
    ("ixo/func", 0x10200040002, ["f", -1], "Exit  : [f][rc:-1]"),
    ("ixo/func", 0x10100040003, ["f"], "Exit  : [f]"),
    ("ixo/internal", 0x10100080001, ["i"], "[P]: i"),
    ("ixo/pybasic", 0x10100120001, ["w"], "[P]: w"),
    ("ixo/pyerror", 0x10100140001, ["c"], "[P]: c"),
    ("ixo/pydetails", 0x10100180001, ["g"], "[P]: g"),
    ("ixo/events", 0x80400110001, [1, 4294967295, 0, ""],
     "Ixo-output: Number of Events 1, Id : -1, Timestamp: N.A (0), Description : {  }"),
]


def test_every_trace_point_end_to_end(env):
    for buffer, identifier, args, _ in EVERY_TRACE_POINT:
        write(env, buffer, identifier, *args)
    expected = [(b, t) for b, _, _, t in EVERY_TRACE_POINT]
    _, shown_all, _ = show(env, "ixo_show_trace", "-A")
    assert shown_all == [e for e in expected if e[0] != "ixo/events"]  # buffer by buffer, each oldest first
    for option, buffer in (("-E", "ixo/errors"), ("-B", "ixo/basic"), ("-D", "ixo/func"), ("-T", "ixo/events")):
        assert show(env, "ixo_show_trace", option)[1] == [e for e in expected if e[0] == buffer]


def test_records_in_the_wrong_buffer(env):
    """A buffer's own callback knows only its trace points; the combined one
    goes by the buffer code in the identifier."""
    write(env, "ixo/basic", 0x10100020003, "misplaced")
    r = subprocess.run([str(TRACE / "ixo_show_trace"), "-B"], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.endswith("ixo/basic: unknown trace point 0x10100020003\n")
    assert show(env, "ixo_show_trace", "-B", "-D")[1] == [("ixo/basic", "Error : with error msg [misplaced] ")]


@pytest.mark.parametrize("identifier,args", [
    (0x200010001, [1, 2]),            # another argument count
    (0x10100010001, ["5"]),           # another string mask
    (0x100010009, [1]),               # an unknown message number
    (0x100990001, [1]),               # an unknown buffer code
])
def test_unknown_identifiers_are_reported(env, identifier, args):
    write(env, "ixo/basic", identifier, *args)
    for options in (["-B"], ["-B", "-E"]):
        r = subprocess.run([str(TRACE / "ixo_show_trace"), *options], env=env, capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0 and r.stdout.endswith(f"ixo/basic: unknown trace point {identifier:#x}\n")


# Texts the detection process wrote reach the terminal with their control
# characters escaped (C0, DEL and C1 as \xHH per byte, a backslash as \x5c),
# printable UTF-8 as it is.
HOSTILE = "\x1b[2J\x1b]0;owned\x07é\\\u009b1m"
ESCAPED = r"\x1b[2J\x1b]0;owned\x07é\x5c\xc2\x9b1m"


@pytest.mark.parametrize("buffer,identifier,args,text,options", [
    ("ixo/errors", 0x30300020004, [HOSTILE, "run", 3], f"[{ESCAPED}:run:3] ", ["-E"]),
    ("ixo/basic", 0x10100010002, [HOSTILE], f"Event:{ESCAPED}", ["-B"]),
    ("ixo/func", 0x10200040002, [HOSTILE, 1], f"Exit  : [{ESCAPED}][rc:1]", ["-D", "-B"]),
    ("ixo/pydetails", 0x10100180001, [HOSTILE], f"[P]: {ESCAPED}", ["-G"]),
    ("ixo/events", 0x80400110001, [1, 2, 0, HOSTILE],
     f"Ixo-output: Number of Events 1, Id : 2, Timestamp: N.A (0), Description : {{ {ESCAPED} }}", ["-T"]),
], ids=["errors", "basic", "func combined", "pydetails", "events"])
def test_ixo_show_trace_escapes_record_texts(env, buffer, identifier, args, text, options):
    write(env, buffer, identifier, *args)
    r = subprocess.run([str(TRACE / "ixo_show_trace"), *options], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0
    assert [c for c in r.stdout if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) <= 0x9F] == []
    assert r.stdout.endswith(f" {buffer}: {text}\n")
