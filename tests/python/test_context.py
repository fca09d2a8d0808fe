"""pyixo.Context: engines of their own beside the global context. Each method
against the module's function on the same messages, many contexts fed in turn,
filters per context, closing, collection, and the re-entry rule they share."""
import ctypes
import gc
import inspect
import weakref

import pyixo
import pytest

from ixotools.telemetry_messages import leaf, message, row
from test_module_frame import METHOD_TABLE
from test_reentry import MEDDLERS, reenter_during

# The module's functions that are not a context's: its lifecycle, the
# process-wide mapping table and the numeric helper.
MODULE_ONLY = {"get_api_version", "create_ctx", "destroy_ctx", "has_ctx", "get_ctx_ptr", "set_leaf_to_key_mapping",
               "window_stats_into"}
CONTEXT_METHODS = [n for n, _ in METHOD_TABLE if n not in MODULE_ONLY]


def device_messages(device: int, count: int = 6) -> list[bytes]:
    """A device's messages: two paths, rows keyed per device, a path seen only
    at first (which a vacuum with a timeout expires) and rising timestamps."""
    out = []
    for i in range(count):
        ts = 1_000 + 1_000 * i
        rows = [row({"name": f"if{device}-{r}"}, [leaf("in", device * 100 + i * r), leaf("out", i)])
                for r in range(1 + device % 3)]
        out.append(message(f"dev{device}/ifaces", rows, msg_timestamp=ts, collection_id=i))
        out.append(message("common/cpu", [row({"cpu": "0"}, [leaf("load", device + i)])], msg_timestamp=ts + 1))
        if i == 0:
            out.append(message(f"dev{device}/boot", [row({"k": "v"}, [leaf("once", 7)])], msg_timestamp=ts + 2))
    return [m.SerializeToString() for m in out]


def snapshot(engine) -> dict:
    """Everything an engine (the module or a Context) tells about its store."""
    n = engine.num_features()
    return {
        "state": engine.get_state(), "stats": engine.get_stats(), "rounds": engine.rounds(),
        "last_round_timestamp": engine.last_round_timestamp(), "encpaths": engine.stats_encoding_path(),
        "metadata": engine.get_counter_metadata(), "values": engine.get_counter_values(),
        "timestamps": engine.feature_timestamps_uint64(), "names": engine.get_counter_flat_names(),
        "hashes": [engine.feature_hash64(i) for i in range(n)],
    }


def drive(engine, messages: list[bytes], every: int = 3) -> list:
    """Feeds messages, starting a round and vacuuming every few; returns what
    each vacuum gave."""
    vacuums = []
    for i, m in enumerate(messages, 1):
        engine.process_gpbkv_data(m)
        if i % every == 0:
            engine.new_round()
            vacuums.append(engine.vacuum())
    return vacuums


@pytest.fixture
def pair(ixo):
    """The global context and a Context, both with the same settings and the
    same messages in them, the last one late enough for a vacuum to expire
    features."""
    late = message("late/x", [row({"k": "v"}, [leaf("x", 1)])], msg_timestamp=9_000).SerializeToString()
    with pyixo.Context() as ctx:
        for engine in (ixo, ctx):
            engine.configure("feature_timeout", 2_500)
            drive(engine, device_messages(2) + device_messages(1))
            engine.process_gpbkv_data(late)
        yield ixo, ctx


def test_context_has_each_context_level_function_with_its_doc_and_parameters():
    public = [n for n in vars(pyixo.Context) if not n.startswith("_") and callable(getattr(pyixo.Context, n))]
    assert sorted(public) == sorted([*CONTEXT_METHODS, "close"])
    for name in CONTEXT_METHODS:
        function, method = getattr(pyixo, name), getattr(pyixo.Context, name)
        assert method.__doc__ == function.__doc__, name
        assert list(inspect.signature(method).parameters)[1:] == list(inspect.signature(function).parameters), name


_BUFFER = ctypes.create_string_buffer(device_messages(3)[0])

# Each row: a method, its arguments, and whether the store after it is
# compared too (the methods that change something).
CALLS = [
    ("stats_encoding_path", (), False),
    ("get_state", (), False),
    ("process_gpbkv_data", (device_messages(3)[1],), True),
    ("process_gpbkv_data_cbuf", (len(_BUFFER.raw) - 1, ctypes.addressof(_BUFFER)), True),
    ("new_round", (), True),
    ("vacuum", (), True),
    ("num_features", (), False),
    ("generation", (), False),
    ("last_timestamp", (), False),
    ("round_duration", (), False),
    ("last_round_timestamp", (), False),
    ("rounds", (), False),
    ("feature_encpath", (2,), False),
    ("feature_kvp", (2, True), False),
    ("feature_leaf", (3, False), False),
    ("feature_leafpath", (1,), False),
    ("feature_flat_name", (4,), False),
    ("feature_hash64", (5, "ignored"), False),
    ("feature_value", (0,), False),
    ("feature_timestamps_uint64", (), False),
    ("feature_values_uint64", (), False),
    ("get_counter_flat_names", (), False),
    ("get_counter_metadata", (), False),
    ("get_counter_values", (), False),
    ("get_counter_values_uint64", (), False),
    ("clear_features", (), True),
    ("configure", ("max_features_per_path", 2), True),
    ("set_encoding_path_filter", (lambda name: not name.startswith("dev3"),), True),
    ("set_feature_key_filter", (lambda name: name != "name",), True),
    ("get_stats", (), False),
    ("print_stats", (), False),
    ("print_encpath_stats", (), False),
]


def test_every_context_method_has_a_row():
    assert [n for n, _, _ in CALLS] == CONTEXT_METHODS


@pytest.mark.parametrize("name,args,changes", CALLS, ids=[c[0] for c in CALLS])
def test_context_method_gives_what_the_global_function_gives(pair, capfd, name, args, changes):
    ixo, ctx = pair
    assert snapshot(ctx) == snapshot(ixo)  # the same start, and not an empty one
    assert ixo.num_features() == 12
    results, printed = [], []
    for engine in (ixo, ctx):
        results.append(getattr(engine, name)(*args))
        printed.append(capfd.readouterr().out)
        if changes:  # a change shows in what the next messages do
            drive(engine, device_messages(3) + device_messages(4)[:4])
    assert results[1] == results[0]
    assert printed[1] == printed[0]
    assert snapshot(ctx) == snapshot(ixo)


def outcome(call):
    try:
        return ("returned", call())
    except Exception as e:  # noqa: BLE001 - the error is what is compared
        return (type(e), str(e))


@pytest.mark.parametrize("name,args", [
    ("feature_leaf", (10**6,)),
    ("feature_flat_name", (2**40,)),
    ("feature_encpath", ("0",)),
    ("feature_value", (-1,)),
    ("feature_value", (999,)),
    ("feature_hash64", ()),
    ("configure", ("no_such_key", 1)),
    ("configure", ("max_features", 2**31)),
    ("configure", (None, 1)),
    ("process_gpbkv_data", (5,)),
    ("process_gpbkv_data_cbuf", ("1", 1)),
    ("set_feature_key_filter", (1,)),
    ("set_encoding_path_filter", ()),
])
def test_context_argument_errors_are_the_global_ones(pair, name, args):
    ixo, ctx = pair
    expected = outcome(lambda: getattr(ixo, name)(*args))
    assert expected[0] != "returned"
    assert outcome(lambda: getattr(ctx, name)(*args)) == expected


def test_refused_filter_leaves_the_context_without_one(pair):
    """A filter setter given no callable leaves the filter empty, as the module's does."""
    ixo, ctx = pair
    for engine in (ixo, ctx):
        engine.set_feature_key_filter(lambda name: False)
        with pytest.raises(TypeError):
            engine.set_feature_key_filter("not callable")
        drive(engine, device_messages(5))
    assert snapshot(ctx) == snapshot(ixo)


def test_many_contexts_fed_in_turn_each_equal_a_lone_context(ixo):
    devices = range(6)
    contexts = [pyixo.Context() for _ in devices]
    feeds = [device_messages(d, count=9) for d in devices]
    vacuums = [[] for _ in devices]
    for c in contexts:
        c.configure("feature_timeout", 2_500)
    for step in range(max(len(f) for f in feeds)):
        for d in devices:
            if step < len(feeds[d]):
                contexts[d].process_gpbkv_data(feeds[d][step])
                if (step + 1) % 3 == 0:
                    contexts[d].new_round()
                    vacuums[d].append(contexts[d].vacuum())
    for d in devices:
        ixo.destroy_ctx()
        ixo.create_ctx()
        ixo.configure("feature_timeout", 2_500)
        alone = drive(ixo, feeds[d])
        assert any(alone), "no vacuum removed anything: the comparison would miss the masks"
        assert vacuums[d] == alone
        assert snapshot(contexts[d]) == snapshot(ixo)
    assert len({c.generation() for c in contexts}) == len(contexts)
    for c in contexts:
        c.close()


def paths(engine) -> set[str]:
    """The encoding paths that hold features (a rejected path is listed empty)."""
    return {d["encpath"] for d in engine.stats_encoding_path() if d["features"]}


def test_filters_belong_to_their_context(ixo):
    seen: dict[str, list] = {"a": [], "b": [], "global": []}
    a, b = pyixo.Context(), pyixo.Context()
    a.set_encoding_path_filter(lambda name: seen["a"].append(name) or not name.startswith("dev1"))
    b.set_feature_key_filter(lambda name: seen["b"].append(name) or True)
    ixo.set_encoding_path_filter(lambda name: seen["global"].append(name) or name.startswith("dev1"))
    for engine in (a, b, ixo):
        drive(engine, device_messages(1))
    assert paths(a) == {"common/cpu"}
    assert paths(b) == {"dev1/ifaces", "dev1/boot", "common/cpu"}
    assert paths(ixo) == {"dev1/ifaces", "dev1/boot"}
    assert set(seen["a"]) == set(seen["global"]) == {"dev1/ifaces", "dev1/boot", "common/cpu"}
    assert set(seen["b"]) == {"name", "cpu", "k"}  # keys only: b has no path filter
    a.close()
    b.close()


def test_close_frees_and_every_later_method_says_closed():
    ctx = pyixo.Context()
    ctx.process_gpbkv_data(device_messages(1)[0])
    assert ctx.close() is None
    assert ctx.close() is None  # twice is harmless
    for name, args, _ in CALLS:
        with pytest.raises(ValueError, match=r"^closed context$"):
            getattr(ctx, name)(*args)
    with pytest.raises(ValueError, match=r"^closed context$"), ctx:
        pass


def test_with_block_closes_at_its_end_even_on_an_exception():
    with pyixo.Context() as ctx:
        ctx.process_gpbkv_data(device_messages(1)[0])
        assert ctx.num_features() == 4
    with pytest.raises(ValueError, match=r"^closed context$"):
        ctx.num_features()
    with pytest.raises(KeyError), pyixo.Context() as other:
        raise KeyError("goes on")
    with pytest.raises(ValueError, match=r"^closed context$"):
        other.rounds()


@pytest.mark.parametrize("arguments", [((1,), {}), ((), {"size": 1})])
def test_constructor_takes_no_arguments(arguments):
    args, kwargs = arguments
    with pytest.raises(TypeError, match=r"^Context\(\) takes no arguments$"):
        pyixo.Context(*args, **kwargs)


class Released:
    """A filter that notes when it is freed and what its context then says."""

    def __init__(self, notes: list):
        self.notes = notes
        self.ctx = None

    def __call__(self, name):
        return True

    def __del__(self):
        self.notes.append(outcome(self.ctx.num_features) if self.ctx is not None else "freed")


@pytest.mark.parametrize("slot", ["set_encoding_path_filter", "set_feature_key_filter"])
def test_filter_freed_by_close_finds_its_context_closed(slot):
    notes: list = []
    ctx = pyixo.Context()
    ctx.process_gpbkv_data(device_messages(1)[0])
    f = Released(notes)
    f.ctx = ctx  # a cycle: the context holds the filter, the filter the context
    getattr(ctx, slot)(f)
    del f
    ctx.close()
    assert notes == [(ValueError, "closed context")]


@pytest.mark.parametrize("slot", ["set_encoding_path_filter", "set_feature_key_filter"])
def test_context_in_a_cycle_through_its_filter_is_collected(slot):
    """The collector finds the cycle only through the Context's filters and
    frees both; the filter's __del__ runs first and still finds the context open."""
    notes: list = []
    alive = []
    for _ in range(20):
        ctx = pyixo.Context()
        drive(ctx, device_messages(2))
        f = Released(notes)
        f.ctx = ctx
        getattr(ctx, slot)(f)
        alive.append(weakref.ref(f))
        del ctx, f
    gc.collect()
    assert [r() for r in alive] == [None] * 20
    assert notes == [("returned", 8)] * 20


def test_dropped_context_frees_its_filter():
    notes: list = []
    ctx = pyixo.Context()
    ctx.set_feature_key_filter(Released(notes))
    del ctx
    assert notes == ["freed"]


# Calls that free or replace what a Context's store holds: the module's list,
# on a Context, and close() in place of destroy_ctx.
CONTEXT_MEDDLERS = {name: call for name, call in MEDDLERS.items() if name in CONTEXT_METHODS}
CONTEXT_MEDDLERS["close"] = lambda ctx: ctx.close()


def test_every_freeing_module_call_has_a_context_form():
    assert set(MEDDLERS) - set(CONTEXT_MEDDLERS) == {"destroy_ctx", "create_ctx", "set_leaf_to_key_mapping"}


@pytest.mark.parametrize("meddler", CONTEXT_MEDDLERS)
def test_filter_reentering_its_own_context_is_refused_as_the_global_api_refuses(ixo, monkeypatch, meddler):
    reports: list = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reports.append((type(u.exc_value), str(u.exc_value))))
    module_meddler = "destroy_ctx" if meddler == "close" else meddler
    ixo.set_feature_key_filter(lambda name: MEDDLERS[module_meddler](ixo))
    ixo.process_gpbkv_data(device_messages(1)[0])
    global_reports, reports[:] = reports[:], []
    with pyixo.Context() as ctx:
        ctx.set_feature_key_filter(lambda name: CONTEXT_MEDDLERS[meddler](ctx))
        ctx.process_gpbkv_data(device_messages(1)[0])
        assert ctx.num_features() == ixo.num_features() == 4  # the message was decoded whole
    assert global_reports and all(r == (RuntimeError, f"{module_meddler}() is not allowed inside a filter callable")
                                  for r in global_reports)
    assert reports == [(RuntimeError, f"{meddler}() is not allowed inside a filter callable")] * len(global_reports)


def test_filter_of_one_context_cannot_free_another(ixo, monkeypatch):
    """One rule for every store: while any decode runs, nothing is freed."""
    reports: list = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reports.append(str(u.exc_value)))
    with pyixo.Context() as a, pyixo.Context() as b:
        b.process_gpbkv_data(device_messages(2)[0])
        a.set_encoding_path_filter(lambda name: b.clear_features())
        a.process_gpbkv_data(device_messages(1)[0])
        assert b.num_features() == 6
    assert reports and set(reports) == {"clear_features() is not allowed inside a filter callable"}


@pytest.mark.parametrize("meddler", CONTEXT_MEDDLERS)
@pytest.mark.parametrize("getter", ["stats_encoding_path", "get_counter_metadata"])
def test_context_listing_is_whole_when_del_reenters(getter, meddler):
    with pyixo.Context() as ctx:
        ctx.configure("feature_timeout", 1)
        for d in range(40):
            drive(ctx, device_messages(d, count=2), every=100)
        expected = getattr(ctx, getter)()
        result, outcomes = reenter_during(ctx, getter, meddler, CONTEXT_MEDDLERS)
        assert result == expected
        assert outcomes, "no collection ran inside the getter"
        for e in outcomes:
            assert isinstance(e, RuntimeError), e
            assert str(e) == (f"{meddler}() is not allowed while {getter}() is building its result "
                              "(called from __del__ or a callback)")
