"""The platform bindings when the files under them go: a database file
removed or replaced under an open connection, a trace buffer's file removed
with its folder, and the cause named for a failed write (the codes that
carry one, the file system asked for those that do not)."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import build

os.environ.setdefault("IXO_LIB_DIR", str(build / "lib"))

# Imported after the library folder is set.
from ixotools.platform import Cause, Database, PlatformError, TraceBuffer, failure_cause

QUARN_E_BUSY = 0x8081C204
QUARN_E_READ_ONLY = 0x8081C207
QUARN_E_IO = 0x8081C208
MIRTEL_E_IO = 0x8081C403
MIRTEL_E_NO_SPACE = 0x8081C407


@pytest.fixture
def stores(tmp_path, monkeypatch):
    monkeypatch.delenv("XDG_STATE_HOME", raising=False)
    monkeypatch.setenv("QUARN_DB", str(tmp_path / "quarn.db"))
    monkeypatch.setenv("MIRTEL_DIR", str(tmp_path / "traces"))
    return tmp_path


# ---- the database file removed or replaced under a connection

def other_database(path):
    """A database at path holding one item of its own."""
    old = os.environ["QUARN_DB"]
    os.environ["QUARN_DB"] = str(path)
    try:
        with Database("/other/", create=True) as db:
            db.set("item", "val_string", {"val_str": "theirs"})
    finally:
        os.environ["QUARN_DB"] = old


@pytest.mark.parametrize("change, items_after", [
    ("removed", []),
    ("replaced", ["/other/item"]),
])
def test_a_connection_tells_its_file_went_and_leaves_nothing_of_it_to_the_next(stores, change, items_after):
    db = Database("/mine/", create=True)
    for n in range(20):  # frames in the write-ahead log, not yet in the file
        db.set(f"item{n}", "val_string", {"val_str": "mine"})
    assert not db.replaced()
    if change == "removed":
        os.remove(db.file)
    else:
        other_database(stores / "other.db")
        os.replace(stores / "other.db", db.file)
    assert db.replaced()
    db.close_replaced()
    # The old file's log is not replayed into the one now at the path.
    with Database("/", create=True) as again:
        assert [item.path for item in again.list()] == items_after
        assert not again.replaced()


def test_close_replaced_keeps_a_log_it_does_not_hold(stores):
    """A write-ahead log at the path that this process never opened is the
    new file's own: it stays."""
    db = Database("/mine/", create=True)
    db.set("item", "val_string", {"val_str": "mine"})
    os.remove(db.file)
    for leftover in ("-wal", "-shm"):
        os.remove(db.file + leftover)  # the old file's, gone with it
    other_database(stores / "other.db")
    shutil.copy(stores / "other.db-wal", db.file + "-wal")
    db.close_replaced()
    assert os.path.exists(db.file + "-wal")


def test_a_trace_buffer_tells_its_file_went_and_opening_again_makes_it(stores):
    with TraceBuffer("ixo/errors") as buffer:
        assert buffer.file == str(stores / "traces" / "ixo" / "errors")
        assert not buffer.moved()
        shutil.rmtree(stores / "traces")
        assert buffer.moved()
    with TraceBuffer("ixo/errors") as again:
        again.write(0x10100020006, "after")
        assert not again.moved() and os.path.exists(again.file)
    shown = subprocess.run([str(build / "bin" / "ixo_show_trace"), "-E"], capture_output=True, text=True,
                           timeout=60).stdout
    assert shown.endswith("ixo/errors:  Error : after\n"), shown


# ---- the cause of a failed write

@pytest.mark.parametrize("code, file, cause", [
    (QUARN_E_BUSY, "quarn.db", Cause.LOCKED),
    (QUARN_E_READ_ONLY, "quarn.db", Cause.READ_ONLY),
    (MIRTEL_E_NO_SPACE, None, Cause.NO_SPACE),
    (QUARN_E_IO, None, Cause.OTHER),           # nothing to ask
    (QUARN_E_IO, "quarn.db", Cause.OTHER),     # a folder with room, no limit: not invented
    (MIRTEL_E_IO, "missing/errors", Cause.OTHER),
])
def test_the_cause_of_a_code(stores, code, file, cause):
    assert failure_cause(code, str(stores / file) if file else None) is cause


def test_a_read_only_binding_s_refused_write_is_read_only(stores):
    Database("/", create=True).close()
    with Database("/", read_only=True) as db, pytest.raises(PlatformError) as refused:
        db.set("x", "val_string", {"val_str": "x"})
    assert failure_cause(refused.value.code, db.file) is Cause.READ_ONLY


CAUSE_UNDER_LIMIT = """
import os, resource, signal, sys
from ixotools.platform import failure_cause
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.RLIM_INFINITY))
print(failure_cause(0x8081C208, sys.argv[1]).value)
"""


@pytest.mark.parametrize("file_bytes, cause", [(100 << 10, "no_space"), (1 << 10, "other")])
def test_a_file_at_the_size_limit_is_no_space(stores, file_bytes, cause):
    """Under RLIMIT_FSIZE a write past the limit fails with EFBIG, which the
    database reports as any input/output failure."""
    file = stores / "quarn.db"
    file.write_bytes(b"\0" * file_bytes)
    r = subprocess.run([sys.executable, "-c", CAUSE_UNDER_LIMIT, str(file), str(128 << 10)], capture_output=True,
                       text=True, timeout=60, env=os.environ)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == cause

