"""The mirtel tool end to end: records written from the command line and
listed raw, damaged files and bad names named by platform error code and
text, and usage errors. Each test has its own trace folder under pytest's
temporary folder."""
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import build

TOOL = Path(os.environ.get("MIRTEL_TOOL", build / "bin" / "mirtel"))
TIME = r"[A-Z][a-z]{2} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}"


@pytest.fixture
def env(tmp_path):
    e = dict(os.environ)
    e.pop("MIRTEL_SLOTS", None)
    e["MIRTEL_DIR"] = str(tmp_path / "traces")
    return e


def run(env, *args):
    return subprocess.run([str(TOOL), *args], env=env, capture_output=True, text=True)


def records(out):
    """The lines of a raw listing with the time text and the pid replaced."""
    lines = []
    for line in out.splitlines():
        assert re.match(TIME + " ", line), line
        lines.append(re.sub(r" pid=\d+", " pid=P", line[len("Wed 2026-01-01 00:00:00:000 "):]))
    return lines


def test_written_records_are_listed_raw_oldest_first(env):
    assert run(env, "write", "ixo/errors", "0x30300020004", "file.c", 'say "hi"', "12").returncode == 0
    assert run(env, "write", "ixo/errors", "0x200010005", "-5", "0xff").returncode == 0
    assert run(env, "write", "ixo/errors", str(0x100020001), "18446744073709551615").returncode == 0
    assert run(env, "write", "ixo/errors", "0x10100020003", "tab\there").returncode == 0
    r = run(env, "show", "ixo/errors")
    assert r.returncode == 0, r.stderr
    assert records(r.stdout) == [
        '#0 id=0x30300020004 pid=P args: "file.c" "say \\"hi\\"" 12 (0xc)',
        "#1 id=0x200010005 pid=P args: -5 (0xfffffffffffffffb) 255 (0xff)",
        "#2 id=0x100020001 pid=P args: -1 (0xffffffffffffffff)",
        '#3 id=0x10100020003 pid=P args: "tab\\x09here"',
    ]
    assert (Path(env["MIRTEL_DIR"]) / "ixo" / "errors").is_file()


def test_the_pid_is_the_writers(env):
    run(env, "write", "p", "1")
    pids = re.findall(r"pid=(\d+)", run(env, "show", "p").stdout)
    assert len(pids) == 1 and int(pids[0]) > 1


def test_ring_size_comes_from_the_setting_at_creation(env):
    env["MIRTEL_SLOTS"] = "3"
    for i in range(5):
        assert run(env, "write", "small", "0x100000001", str(i)).returncode == 0
    out = records(run(env, "show", "small").stdout)
    assert [line.split()[0] for line in out] == ["#2", "#3", "#4"]


def test_missing_buffers_list_nothing(env):
    r = run(env, "show", "never/written", "other")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


@pytest.mark.parametrize(
    "content, code, text",
    [
        (b"junk", "0x8081c404", "Trace buffer file is damaged or not a trace buffer"),
        (b"MIRTELRB" + (7).to_bytes(4, "little") + bytes(52),
         "0x8081c405", "Trace buffer file has a format version this library does not read"),
    ],
)
def test_damaged_files_are_platform_errors(env, content, code, text):
    folder = Path(env["MIRTEL_DIR"])
    folder.mkdir()
    (folder / "bad").write_bytes(content)
    run(env, "write", "good", "0x1")
    r = run(env, "show", "bad", "good")
    assert r.returncode == 1
    assert r.stderr == f"mirtel: bad: error {code}: {text}\n"
    assert len(records(r.stdout)) == 1, "the buffer after the damaged one is still listed"


@pytest.mark.parametrize("name", ["../x", "/abs", "a//b", "", "a/./b", ".hidden", "a b"])
def test_bad_names_are_refused(env, name):
    for args in (["write", name, "0x1"], ["show", name]):
        r = run(env, *args)
        assert r.returncode == 1
        assert r.stderr == f"mirtel: {name}: error 0x8081c401: Invalid argument to the trace library\n"
    assert not Path(env["MIRTEL_DIR"]).exists() or not any(Path(env["MIRTEL_DIR"]).iterdir())


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "a command is needed"),
        (["frob"], "unknown command"),
        (["write"], "write needs BUFFER and ID"),
        (["write", "b"], "write needs BUFFER and ID"),
        (["show"], "show needs at least one BUFFER"),
        (["write", "b", "0x100000001"], "identifier 0x100000001 takes 1 arguments, 0 given"),
        (["write", "b", "0x1", "extra"], "identifier 0x1 takes 0 arguments, 1 given"),
        (["write", "b", "0x500000001", "1", "2", "3", "4", "5"], "the identifier asks for more than 4 arguments"),
    ],
)
def test_usage_errors(env, args, message):
    r = run(env, *args)
    assert r.returncode == 2
    assert r.stderr.startswith(f"mirtel: {message}\nusage: mirtel write BUFFER ID [ARG ...]\n")
    assert r.stdout == ""


@pytest.mark.parametrize(
    "args, message",
    [
        (["write", "b", "12x"], 'identifier "12x" is not a 64-bit number'),
        (["write", "b", "0x"], 'identifier "0x" is not a 64-bit number'),
        (["write", "b", "-1"], 'identifier "-1" is not a 64-bit number'),
        (["write", "b", "18446744073709551616"], 'identifier "18446744073709551616" is not a 64-bit number'),
        (["write", "b", "0x100000001", "junk"], 'argument 0 "junk" is not a 64-bit integer'),
        (["write", "b", "0x100000001", " 1"], 'argument 0 " 1" is not a 64-bit integer'),
        (["write", "b", "0x100000001", "0x1ffffffffffffffff"],
         'argument 0 "0x1ffffffffffffffff" is not a 64-bit integer'),
        (["write", "b", "0x100000001", "-9223372036854775809"],
         'argument 0 "-9223372036854775809" is not a 64-bit integer'),
        (["write", "b", "0x100000001", ""], 'argument 0 "" is not a 64-bit integer'),
    ],
)
def test_bad_numbers_are_refused(env, args, message):
    r = run(env, *args)
    assert (r.returncode, r.stderr) == (2, f"mirtel: {message}\n")
    assert not Path(env["MIRTEL_DIR"]).exists()


def test_integer_extremes_are_taken(env):
    for value in ("-9223372036854775808", "0xffffffffffffffff", "0"):
        assert run(env, "write", "x", "0x100000001", value).returncode == 0
    out = records(run(env, "show", "x").stdout)
    assert [line.split("args: ")[1] for line in out] == [
        "-9223372036854775808 (0x8000000000000000)", "-1 (0xffffffffffffffff)", "0 (0x0)"]


def test_help(env):
    r = run(env, "--help")
    assert r.returncode == 0 and r.stdout.startswith("usage: mirtel write BUFFER ID [ARG ...]\n")
