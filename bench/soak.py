"""Memory soak of pyixo: millions of messages with churn, resident size over time.

The engine is driven as a detection process drives it, only harder: interface
names move through a sliding window so that features keep being created and
expire (feature_timeout is set, a vacuum runs every few rounds), encoding paths
and rows come and go under Python filter callables that are replaced now and
then, a leaf-to-key mapping file is reloaded now and then, the features are
cleared and the context is destroyed and created again at intervals, and every
round reads the store back through the getters. Whatever the engine or the
module keeps per message, per feature, per callable or per reload shows up as
a resident size that keeps rising.

Messages are not built per message in Python: a few templates per encoding
path are serialized once (with the ixotools message helpers) with fixed-width
stand-ins for the interface names and the timestamp, and turned into bytes
format strings. Per round the timestamp is written into them; per message one
`%` fills in eight names. So the time goes to the engine, not to protobuf.

Run:   PYTHONPATH=build/pymodule python3 bench/soak.py [--messages N] [--report-every K]
Check: PYTHONPATH=build/pymodule python3 bench/soak.py --check
"""
import argparse
import os
import random
import re
import sys
import tempfile
import time
from array import array
from dataclasses import dataclass, field

import pyixo

from ixotools.telemetry_messages import leaf, message, node, row
from ixotools.varint import varint

ROWS_PER_MESSAGE = 8
WINDOW = 384             # interfaces reported each round
STEP = 32                # interfaces that leave (and join) the window per round
ROUND_MS = 10_000
FEATURE_TIMEOUT_MS = 60_000
START_MS = 1_700_000_000_000
# Every interval below (and VALUE_VARIANTS, and twice FILTER_SWAP_EVERY,
# MAPPING_RELOAD_EVERY and PATH_ROTATE_EVERY times the paths) divides
# PERIOD, and a new context starts each period: the workload then repeats
# exactly every PERIOD rounds apart from the ever new interface names, so
# whole periods hold the same peaks unless something accumulates.
PERIOD = 180
VALUE_VARIANTS = 6
VACUUM_EVERY = 4
FILTER_SWAP_EVERY = 10
MAPPING_RELOAD_EVERY = 15
PATH_ROTATE_EVERY = 15
COUNTER_READ_EVERY = 45
CLEAR_EVERY = 60
RECREATE_EVERY = PERIOD

NAME_FORMAT = b"Gi%010d"              # 12 bytes for every id below 10**10
NAME_WIDTH = 12
NAME_STAND_IN = re.compile(rb"\x01@\d\d\x01{%d}" % (NAME_WIDTH - 4))
# A timestamp in [2**35, 2**42) is a 6-byte varint, so writing the round's
# timestamp over the stand-in keeps every length prefix valid.
TIMESTAMP_STAND_IN = 0x2A5A5A5A5A5
DEFAULT_MESSAGES = 5_000_000
CHECK_SLACK_MIB = 1.5


@dataclass(frozen=True)
class PathShape:
    """One encoding path: its row keys (the first takes the interface name),
    counters, and content leaves that carry text (candidates for mapping)."""
    encoding_path: str
    keys: tuple
    counters: int
    texts: tuple = ()
    container: str = "statistics"


SHAPES = (
    PathShape("Soak-ifmgr-oper:interfaces/interface/counters", ("interface-name",), 12, ("vrf-name",)),
    PathShape("Soak-qos-oper:qos/interface/queue", ("interface-name", "queue-id"), 6),
    PathShape("Soak-debug-oper:debug/interface/trace", ("interface-name",), 4, container="trace"),
    PathShape("Soak-bgp-oper:bgp/neighbor", ("peer-address", "internal-id"), 8, ("state",)),
    PathShape("Soak-platform-oper:platform/slot/sensor", ("slot-name", "trace-id"), 5, container="sensor"),
    PathShape("Soak-proc-oper:processes/process", ("process-name",), 6, ("state",), container="usage"),
)
# Alternating filter pairs: each rejects something the other lets through, so
# the features behind it stop being refreshed, expire, and come back later.
PATH_REJECTS = (("Soak-debug-oper:",), ("Soak-qos-oper:", "Soak-platform-oper:"))
KEY_REJECTS = (frozenset({"internal-id"}), frozenset({"trace-id"}))
# The check's premise: everything that varies from round to round repeats
# within PERIOD rounds.
if any(PERIOD % n for n in (VALUE_VARIANTS, VACUUM_EVERY, 2 * FILTER_SWAP_EVERY, 2 * MAPPING_RELOAD_EVERY,
                            PATH_ROTATE_EVERY * len(SHAPES), COUNTER_READ_EVERY, CLEAR_EVERY)):
    raise RuntimeError(f"an interval of the workload does not divide PERIOD ({PERIOD} rounds)")
MAPPINGS = (
    "Soak-ifmgr-oper:interfaces/interface/counters|vrf-name\n",
    (
        "Soak-ifmgr-oper:interfaces/interface/counters|vrf-name\nSoak-bgp-oper:bgp/neighbor|state\n"
        "Soak-proc-oper:processes/process|state\n"
    ),
)


def _template(shape: PathShape, variant: int, rng: random.Random) -> bytes:
    """A bytes format string for one message of the shape: eight %d for the
    interface ids, timestamps still at the stand-in value."""
    rows = []
    for slot in range(ROWS_PER_MESSAGE):
        stand_in = (b"\x01@%02d" % slot).ljust(NAME_WIDTH, b"\x01").decode()
        keys = [leaf(shape.keys[0], stand_in)]
        keys += [leaf(k, f"{k[0]}{(slot + variant) % 3}") for k in shape.keys[1:]]
        counters = [leaf(f"c{j:02d}", rng.randrange(1 << 40)) for j in range(shape.counters)]
        texts = [leaf(t, f"{t}-{(slot * 7 + variant) % 5}") for t in shape.texts]
        r = row(keys, [node(shape.container, *counters), *texts])
        r.timestamp = TIMESTAMP_STAND_IN
        rows.append(r)
    m = message(shape.encoding_path, rows, msg_timestamp=TIMESTAMP_STAND_IN, collection_id=1000 + variant,
                collection_start_time=TIMESTAMP_STAND_IN, collection_end_time=TIMESTAMP_STAND_IN,
                node_id_str="soak-router")
    packed = m.SerializeToString().replace(b"%", b"%%")
    fmt, count = NAME_STAND_IN.subn(NAME_FORMAT, packed)
    if count != ROWS_PER_MESSAGE:
        raise RuntimeError(f"template of {shape.encoding_path}: {count} name stand-ins")
    return fmt


def build_templates(seed: int) -> list:
    """templates[path][variant], each holding ROWS_PER_MESSAGE + 3 timestamps."""
    rng = random.Random(seed)
    stand_in = varint(TIMESTAMP_STAND_IN)
    templates = []
    for shape in SHAPES:
        per_path = [_template(shape, v, rng) for v in range(VALUE_VARIANTS)]
        for t in per_path:
            if t.count(stand_in) != ROWS_PER_MESSAGE + 3:
                raise RuntimeError(f"template of {shape.encoding_path}: timestamp stand-in not unique")
        templates.append(per_path)
    return templates


def rss_mib() -> float:
    with open("/proc/self/status", "rb") as f:
        for line in f:
            if line.startswith(b"VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


# Each filter callable carries this much memory of its own (written, so that
# it is resident): a callable that the module keeps after it was replaced or
# after destroy_ctx then adds a visible step to the resident size instead of
# a few hundred bytes.
FILTER_BALLAST = 64 * 1024


def path_filter(rejected: tuple):
    """A new callable each time, so that replacing it must release the old one."""
    ballast = b"\x5a" * FILTER_BALLAST
    return lambda encoding_path: ballast is not None and not encoding_path.startswith(rejected)


def key_filter(rejected: frozenset):
    ballast = b"\x5a" * FILTER_BALLAST
    return lambda key_name: ballast is not None and key_name not in rejected


@dataclass
class Sample:
    messages: int
    rounds: int
    features: int
    rss: float


@dataclass
class Soak:
    mapping_files: list
    templates: list
    messages: int = 0
    rounds: int = 0
    expired: int = 0
    peak_features: int = 0
    peak: Sample = field(default_factory=lambda: Sample(0, 0, 0, 0.0))
    # The resident size after every round, 4 bytes each, so that the record
    # itself adds next to nothing over millions of messages.
    rss: array = field(default_factory=lambda: array("f"))

    def set_up_context(self) -> None:
        pyixo.create_ctx()
        pyixo.configure("feature_timeout", FEATURE_TIMEOUT_MS)
        self.install_filters()

    def install_filters(self) -> None:
        choice = (self.rounds // FILTER_SWAP_EVERY) % 2
        pyixo.set_encoding_path_filter(path_filter(PATH_REJECTS[choice]))
        pyixo.set_feature_key_filter(key_filter(KEY_REJECTS[choice]))

    def feed_round(self) -> None:
        r = self.rounds
        stamp = varint(TIMESTAMP_STAND_IN)
        now = varint(START_MS + r * ROUND_MS)
        first_group = r * STEP // ROWS_PER_MESSAGE
        groups = WINDOW // ROWS_PER_MESSAGE
        resting = (r // PATH_ROTATE_EVERY) % len(self.templates)
        process = pyixo.process_gpbkv_data
        for p, per_path in enumerate(self.templates):
            if p == resting:
                continue
            fmts = [t.replace(stamp, now) for t in per_path]
            for g in range(first_group, first_group + groups):
                base = g * ROWS_PER_MESSAGE
                process(fmts[(g + r) % VALUE_VARIANTS] % tuple(range(base, base + ROWS_PER_MESSAGE)))
            self.messages += groups

    def read_back(self) -> None:
        n = pyixo.num_features()
        values = pyixo.feature_values_uint64()
        stamps = pyixo.feature_timestamps_uint64()
        if len(values) != 8 * n or len(stamps) != 8 * n:
            raise RuntimeError(f"{n} features, but {len(values)} value bytes and {len(stamps)} timestamp bytes")
        pyixo.get_stats()
        pyixo.get_state()
        per_path = pyixo.stats_encoding_path()
        if n and sum(e["features"] for e in per_path) != n:
            raise RuntimeError(f"{n} features, the encoding paths count {sum(e['features'] for e in per_path)}")
        for i in {0, n // 2, n - 1} if n else ():
            pyixo.feature_flat_name(i)
            pyixo.feature_kvp(i, True)
            pyixo.feature_leaf(i, 0)
            pyixo.feature_leafpath(i)
            pyixo.feature_encpath(i)
            pyixo.feature_value(i)
            pyixo.feature_hash64(i)
        if self.rounds % COUNTER_READ_EVERY == 0 and (
            len(pyixo.get_counter_metadata()) != n or len(pyixo.get_counter_flat_names()) != n
        ):
                raise RuntimeError("counter metadata and flat names do not cover every feature")
        self.peak_features = max(self.peak_features, n)

    def vacuum(self) -> None:
        before = pyixo.num_features()
        result = pyixo.vacuum()
        after = pyixo.num_features()
        if result is None:
            if after != before:
                raise RuntimeError(f"vacuum reported nothing, features went from {before} to {after}")
            return
        mask = result["mask"]
        kept = mask.count(1)
        if len(mask) != before or kept != after or result["deleted_count"] != before - after:
            raise RuntimeError(f"vacuum: {before} -> {after} features, mask of {len(mask)} keeps {kept}, "
                               f"deleted_count {result['deleted_count']}")
        self.expired += result["deleted_count"]

    def round(self) -> Sample:
        self.feed_round()
        pyixo.new_round()
        self.rounds += 1
        r = self.rounds
        self.read_back()
        if r % VACUUM_EVERY == 0:
            self.vacuum()
        if r % FILTER_SWAP_EVERY == 0:
            self.install_filters()
        if r % MAPPING_RELOAD_EVERY == 0:
            pyixo.set_leaf_to_key_mapping(self.mapping_files[(r // MAPPING_RELOAD_EVERY) % 2])
        if r % CLEAR_EVERY == 0:
            pyixo.clear_features()
        if r % RECREATE_EVERY == 0:
            pyixo.destroy_ctx()
            self.set_up_context()
        now = Sample(self.messages, r, pyixo.num_features(), rss_mib())
        self.rss.append(now.rss)
        if now.rss > self.peak.rss:
            self.peak = now
        return now


def post_warm_up_growth(rss: array) -> tuple:
    """(growth in MiB, max of the middle third, max of the last third).

    The first third of the run is warm-up: the store reaches its high-water
    capacity, the allocator's arenas and Python's object pools fill. After it,
    a sound engine's resident size moves in a sawtooth (vacuum copies, clears,
    context re-creation) whose peaks stay level, while freed memory is not
    always returned to the system (glibc keeps arenas and trims only the top,
    obmalloc keeps partly used arenas). So the maxima of two later thirds are
    compared: a peak is reached in every third because each third spans many
    vacuum, clear and re-creation cycles, the maximum does not depend on which
    phase of the sawtooth a third ends in (a slope fitted over the samples
    would), and any steady loss per message or per round raises the last
    third's peak above the middle one's by a third of the total loss. The
    check runs whole periods per third, so that the thirds see the same
    workload."""
    third = len(rss) // 3
    middle = max(rss[third:2 * third])
    last = max(rss[2 * third:])
    return last - middle, middle, last


def write_mappings(directory: str) -> list:
    files = []
    for i, text in enumerate(MAPPINGS):
        path = os.path.join(directory, f"soak-{i}.l2kmap")
        with open(path, "w") as f:
            f.write(text)
        files.append(path)
    return files


MESSAGES_PER_ROUND = (len(SHAPES) - 1) * WINDOW // ROWS_PER_MESSAGE   # one path rests each round
CHECK_MESSAGES = 6 * PERIOD * MESSAGES_PER_ROUND   # two periods of warm-up, two per compared third


def rounds_to_run(messages: int, check: bool) -> int:
    """Enough rounds for the messages; for the check, whole periods in each third."""
    rounds = -(-messages // MESSAGES_PER_ROUND)
    if check:
        rounds = -(-rounds // (3 * PERIOD)) * 3 * PERIOD
    return rounds


def run(args) -> int:
    templates = build_templates(args.seed)
    total_rounds = rounds_to_run(args.messages, args.check)
    with tempfile.TemporaryDirectory(prefix="ixo-soak-") as tmp:
        soak = Soak(write_mappings(tmp), templates)
        pyixo.destroy_ctx()
        pyixo.set_leaf_to_key_mapping(soak.mapping_files[0])
        soak.set_up_context()
        print(f"soak: {total_rounds} rounds of {MESSAGES_PER_ROUND} messages ({WINDOW} interfaces, {STEP} new per "
              f"round), feature_timeout {FEATURE_TIMEOUT_MS} ms over {ROUND_MS} ms rounds, vacuum every "
              f"{VACUUM_EVERY} rounds, new context every {PERIOD}; start RSS {rss_mib():.1f} MiB", flush=True)
        started = time.perf_counter()
        next_report = args.report_every
        reported = []
        while soak.rounds < total_rounds:
            now = soak.round()
            if now.messages >= next_report or soak.rounds == total_rounds:
                reported.append(now)
                elapsed = time.perf_counter() - started
                print(f"messages {now.messages:>10}  rounds {now.rounds:>6}  features {now.features:>7}  "
                      f"RSS {now.rss:7.1f} MiB  ({now.messages / elapsed:,.0f} msg/s)", flush=True)
                next_report = now.messages + args.report_every
        elapsed = time.perf_counter() - started
        pyixo.destroy_ctx()
        pyixo.set_leaf_to_key_mapping(None)
    print(f"done: {soak.messages} messages, {soak.rounds} rounds in {elapsed:.1f} s "
          f"({soak.messages / elapsed:,.0f} msg/s); features peak {soak.peak_features}, expired by vacuums "
          f"{soak.expired}")
    print("RSS series (MiB): " + " ".join(f"{s.rss:.1f}" for s in reported))
    print(f"RSS peak: {soak.peak.rss:.1f} MiB after {soak.peak.messages} messages (round {soak.peak.rounds})")
    if not args.check:
        if soak.rounds >= 3:
            growth, middle, last = post_warm_up_growth(soak.rss)
            print(f"after warm-up (first third): max RSS {middle:.1f} MiB in the middle third, {last:.1f} MiB "
                  f"in the last third ({growth:+.2f} MiB)")
        return 0
    growth, middle, last = post_warm_up_growth(soak.rss)
    print(f"after warm-up (first third): max RSS {middle:.1f} MiB in the middle third, {last:.1f} MiB in the "
          f"last third ({growth:+.2f} MiB)")
    if soak.expired == 0:
        print("soak check: FAILED: no feature expired, so the run did not churn", file=sys.stderr)
        return 1
    if growth > args.slack:
        print(f"soak check: FAILED: resident size still grows after warm-up: the last third peaks "
              f"{growth:.2f} MiB above the middle third (allowed {args.slack:g} MiB)", file=sys.stderr)
        return 1
    print(f"soak check: passed (growth {growth:+.2f} MiB, allowed {args.slack:g} MiB)")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--messages", type=int, help=f"messages to feed (default {DEFAULT_MESSAGES}, "
                        f"{CHECK_MESSAGES} with --check, which rounds up to whole periods)")
    parser.add_argument("--report-every", type=int, metavar="K", help="print a line every K messages "
                        "(default 250000, 25000 with --check)")
    parser.add_argument("--check", action="store_true", help="a short run that fails when the resident size "
                        "keeps growing after warm-up")
    parser.add_argument("--slack", type=float, default=CHECK_SLACK_MIB, metavar="MIB",
                        help=f"growth allowed by --check (default {CHECK_SLACK_MIB:g} MiB)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the counter values (default 1)")
    args = parser.parse_args()
    if args.messages is None:
        args.messages = CHECK_MESSAGES if args.check else DEFAULT_MESSAGES
    if args.report_every is None:
        args.report_every = 25_000 if args.check else 250_000
    if args.messages <= 0 or args.report_every <= 0:
        parser.error("--messages and --report-every must be above 0")
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
