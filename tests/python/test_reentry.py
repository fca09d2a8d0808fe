"""Python code that runs in the middle of a method: __del__ methods started by a
garbage collection while a getter builds its result, a second thread that gets
the interpreter lock meanwhile, filter callables freed by destroy_ctx, and
Ctrl-C inside a filter. None of it may free what the method is reading."""
import ctypes
import gc
import os
import signal
import sys
import threading
from collections.abc import Callable

import pytest

from ixotools.telemetry_messages import leaf, message, row

PATHS = [f"p/path{i}" for i in range(200)]  # many records for stats_encoding_path
MESSAGE = message("p/other", [row({"k": "v"}, [leaf("x", 1)])], msg_timestamp=10_000).SerializeToString()
_MESSAGE_BUFFER = ctypes.create_string_buffer(MESSAGE, len(MESSAGE))

# Calls that free or replace the store, the context, the filters or the mapping.
MEDDLERS: dict[str, Callable] = {
    "clear_features": lambda ixo: ixo.clear_features(),
    "vacuum": lambda ixo: ixo.vacuum(),
    "destroy_ctx": lambda ixo: ixo.destroy_ctx(),
    "create_ctx": lambda ixo: ixo.create_ctx(),
    "process_gpbkv_data": lambda ixo: ixo.process_gpbkv_data(MESSAGE),
    "process_gpbkv_data_cbuf": lambda ixo: ixo.process_gpbkv_data_cbuf(len(MESSAGE),
                                                                       ctypes.addressof(_MESSAGE_BUFFER)),
    "set_feature_key_filter": lambda ixo: ixo.set_feature_key_filter(len),
    "set_encoding_path_filter": lambda ixo: ixo.set_encoding_path_filter(len),
    "set_leaf_to_key_mapping": lambda ixo: ixo.set_leaf_to_key_mapping(None),
}

# Getters that build one object per feature or per encoding path.
LISTINGS = ["stats_encoding_path", "get_counter_metadata", "get_counter_values", "get_counter_flat_names"]


@pytest.fixture
def store(ixo, feed):
    """3000 old features that a vacuum would expire, and a filter installed."""
    ixo.configure("feature_timeout", 1)
    for i in range(1000):
        feed(message(PATHS[i % len(PATHS)], [row({"name": f"n{i}"}, [leaf("a", i), leaf("b", 2 * i), leaf("c", 3)])],
                     msg_timestamp=1))
    feed(message("p/fresh", [row({"k": "v"}, [leaf("x", 1)])], msg_timestamp=10_000))
    ixo.set_feature_key_filter(lambda name: True)
    return ixo


def collect_during(call: Callable, make_garbage: Callable) -> object:
    """Runs call() with garbage cycles waiting and the collector set to run at
    almost every allocation, so that it runs inside call(). Lists and dicts
    taken from the interpreter's free lists start no collection: holding a few
    hundred of each empties those lists first."""
    threshold = gc.get_threshold()
    gc.disable()
    try:
        make_garbage()
        held_lists = [[] for _ in range(200)]
        held_dicts = [{} for _ in range(200)]
        gc.set_threshold(1)
        gc.enable()
        result = call()
        del held_lists, held_dicts
        return result
    finally:
        gc.set_threshold(*threshold)


class Reentering:
    """A garbage cycle whose __del__ makes one call into the module and leaves
    another such cycle behind, so that later collections re-enter again."""

    def __init__(self, call: Callable, outcomes: list, active: list, left: int):
        self.cycle = self
        self.call, self.outcomes, self.active, self.left = call, outcomes, active, left

    def __del__(self):
        if not self.active:
            return
        try:
            self.call()
            self.outcomes.append(None)
        except Exception as e:  # noqa: BLE001 - the outcome is what is checked
            self.outcomes.append(e)
        if self.left:
            Reentering(self.call, self.outcomes, self.active, self.left - 1)


def reenter_during(ixo, getter: str, meddler: str, meddlers=MEDDLERS):
    """ixo's getter, with collections inside it whose __del__ calls meddler
    (one of meddlers, on ixo); its result, and what each such call raised."""
    outcomes: list = []
    active = [True]
    result = collect_during(getattr(ixo, getter),
                            lambda: Reentering(lambda: meddlers[meddler](ixo), outcomes, active, left=20))
    active.clear()
    gc.collect()
    return result, outcomes


@pytest.mark.parametrize("meddler", MEDDLERS)
@pytest.mark.parametrize("getter", LISTINGS)
def test_listing_is_whole_when_del_reenters(store, getter, meddler):
    expected = getattr(store, getter)()
    result, outcomes = reenter_during(store, getter, meddler)
    assert result == expected
    assert outcomes, "no collection ran inside the getter"
    for e in outcomes:
        assert isinstance(e, RuntimeError), e
        assert str(e) == (f"{meddler}() is not allowed while {getter}() is building its result "
                          "(called from __del__ or a callback)")
    # once the getter is done, the same call works again
    if meddler == "create_ctx":
        store.destroy_ctx()
    MEDDLERS[meddler](store)


@pytest.mark.parametrize("meddler", ["clear_features", "destroy_ctx", "vacuum"])
def test_state_is_read_before_del_can_change_it(store, meddler):
    expected = store.get_state()
    result, outcomes = reenter_during(store, "get_state", meddler)
    assert result == expected
    assert outcomes and outcomes[0] is None  # nothing was being read: the call was allowed


def test_second_thread_cannot_free_what_a_getter_reads(store):
    """A __del__ that waits releases the interpreter lock to another thread."""
    expected = store.get_counter_metadata()
    paused, done = threading.Event(), threading.Event()
    outcome: list = []

    def other_thread():
        paused.wait(30)
        try:
            store.clear_features()
            outcome.append(None)
        except RuntimeError as e:
            outcome.append(e)
        done.set()

    class Waiting:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            paused.set()
            done.wait(30)

    t = threading.Thread(target=other_thread)
    t.start()
    result = collect_during(store.get_counter_metadata, Waiting)
    t.join(30)
    gc.collect()
    assert result == expected
    assert len(outcome) == 1 and isinstance(outcome[0], RuntimeError)
    assert str(outcome[0]) == "clear_features() is not allowed while get_counter_metadata() runs on another thread"


def test_second_thread_is_not_told_it_is_inside_a_filter(store):
    paused, done = threading.Event(), threading.Event()
    outcome: list = []

    def other_thread():
        paused.wait(30)
        try:
            store.vacuum()
        except RuntimeError as e:
            outcome.append(e)
        done.set()

    def waiting_filter(name):
        if not paused.is_set():
            paused.set()
            done.wait(30)
        return True

    t = threading.Thread(target=other_thread)
    t.start()
    store.set_feature_key_filter(waiting_filter)
    store.process_gpbkv_data(MESSAGE)
    t.join(30)
    assert [str(e) for e in outcome] == ["vacuum() is not allowed while process_gpbkv_data() runs on another thread"]


def test_filter_inside_the_decoder_is_told_so(ixo, feed, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(str(u.exc_value)))
    ixo.set_feature_key_filter(lambda name: ixo.clear_features())
    feed(message("p", [row({"k": "v"}, [leaf("x", 1)])]))
    assert reports == ["clear_features() is not allowed inside a filter callable"]
    assert ixo.num_features() == 1


# destroy_ctx releases the filter callables last; their __del__ may use the module.

@pytest.mark.parametrize("slot", ["set_encoding_path_filter", "set_feature_key_filter"])
def test_filter_freed_by_destroy_ctx_can_install_a_new_context_and_filter(ixo, slot):
    seen: list = []

    class Filter:
        def __call__(self, name):
            return True

        def __del__(self):
            ixo.create_ctx()
            ixo.set_feature_key_filter(lambda name: seen.append(name) or True)
            ixo.set_encoding_path_filter(lambda name: seen.append(name) or True)

    getattr(ixo, slot)(Filter())
    ixo.destroy_ctx()
    assert ixo.has_ctx()
    ixo.process_gpbkv_data(message("p", [row({"k": "v"}, [leaf("x", 1)])]).SerializeToString())
    assert seen == ["p", "k"] and ixo.num_features() == 1


@pytest.mark.parametrize("meddler", MEDDLERS)
def test_filter_freed_by_destroy_ctx_finds_a_whole_module(ixo, feed, meddler):
    outcomes: list = []

    class Filter:
        def __call__(self, name):
            return True

        def __del__(self):
            outcomes.append(ixo.has_ctx())
            try:
                MEDDLERS[meddler](ixo)
            except ValueError as e:  # the calls that need a context say so
                outcomes.append(str(e))

    feed(message("p", [row({"k": "v"}, [leaf("x", 1)])]))
    ixo.set_encoding_path_filter(Filter())
    ixo.destroy_ctx()
    assert outcomes[0] is False
    assert outcomes[1:] in ([], ["null ctx"])


def test_filter_replaced_from_its_own_del(ixo, feed):
    seen: list = []

    class Filter:
        def __call__(self, name):
            return True

        def __del__(self):
            ixo.set_feature_key_filter(lambda name: seen.append(name) or True)

    ixo.set_feature_key_filter(Filter())
    ixo.set_feature_key_filter(len)  # frees Filter, whose __del__ installs its own
    feed(message("p", [row({"k": "v"}, [leaf("x", 1)])]))
    assert seen == ["k"]


# Ctrl-C and SystemExit inside a filter

def raise_keyboard_interrupt():
    raise KeyboardInterrupt


def raise_system_exit():
    raise SystemExit(3)


def send_sigint():
    os.kill(os.getpid(), signal.SIGINT)  # the handler raises at the next bytecode


TWO_ROWS = message("p", [row({"k": "a"}, [leaf("x", 1)]), row({"k": "b"}, [leaf("x", 2)])]).SerializeToString()
_TWO_ROWS_BUFFER = ctypes.create_string_buffer(TWO_ROWS, len(TWO_ROWS))


@pytest.mark.parametrize("intake", [
    lambda ixo: ixo.process_gpbkv_data(TWO_ROWS),
    lambda ixo: ixo.process_gpbkv_data_cbuf(len(TWO_ROWS), ctypes.addressof(_TWO_ROWS_BUFFER)),
], ids=["process_gpbkv_data", "process_gpbkv_data_cbuf"])
@pytest.mark.parametrize("interrupt,expected", [
    (raise_keyboard_interrupt, KeyboardInterrupt),
    (raise_system_exit, SystemExit),
    (send_sigint, KeyboardInterrupt),
])
def test_interrupt_in_a_filter_ends_the_intake_after_the_message(ixo, monkeypatch, intake, interrupt, expected):
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(u.exc_type))
    calls = []

    def interrupting(name):
        calls.append(name)
        interrupt()  # on every call: the first one is raised, the rest dropped
        return False
    try:
        ixo.set_feature_key_filter(interrupting)
        with pytest.raises(expected):
            intake(ixo)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert calls == ["k", "k"]  # the message went on to its end
    assert ixo.num_features() == 2  # and each interrupted name counted as accepted
    assert reports == []
    ixo.set_feature_key_filter(len)
    intake(ixo)  # nothing is left pending for the next message
    assert ixo.num_features() == 2


def test_other_exceptions_in_a_filter_stay_unraisable(ixo, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(u.exc_type))

    def broken(name):
        raise LookupError(name)
    ixo.set_feature_key_filter(broken)
    assert ixo.process_gpbkv_data(TWO_ROWS) is None
    assert reports == [LookupError, LookupError] and ixo.num_features() == 2
