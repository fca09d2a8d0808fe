// ixo_kvgpb_decode against bare unpacking of the same bytes, and against its
// own unpacked path (the reference the wire walk reproduces).
//
// The decoder's own work is everything beyond the protobuf runtime. The
// baseline therefore unpacks with the allocator the unpacked path uses (a
// per-message arena, lengths rounded to 8, released whole), so that the
// ratio shows only the decoder's cost. Three arms:
//   unpack     bare telemetry__telemetry__unpack into an arena;
//   decode     ixo_kvgpb_decode: the wire walk (the unpacked path only for
//              the messages the walk declines; the workload has none);
//   reference  the unpacked path alone, as every message took it before the
//              wire walk.
// By default every feature already exists when timing starts: the path each
// message takes once a device is known. With --first each pass decodes into
// a fresh context, so that every leaf creates its feature; only the decoding
// is timed, not making and deleting the contexts.
//
//   bench_decode [--repetitions R] [--passes K] [--first]
//       the arms in turn; minimum of R repetitions of K passes each.
//   bench_decode [--first] --only decode|unpack|reference --passes N
//       N passes of one arm inside run_passes(), for instruction counts:
//       valgrind --tool=callgrind --toggle-collect='*run_passes*' ...
//   bench_decode --write-messages DIR
//       writes one message per encoding path of the workload, three rows
//       each, to DIR/workload-N.bin (the differential fuzz target's seeds:
//       small, so that the fuzzer's mutations stay quick) and exits.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "decode_vs_unpack.h"
#include "decoder/kvgpb_decoder.h"
#include "decoder/kvgpb_paths.h"
#include "engine/arena.h"
#include "engine/ixo_ctx.h"
#include "telemetry/telemetry.pb-c.h"
#include "workload.h"

namespace {

enum class Path { unpack, decode, reference };

void *arena_alloc_rounded(void *data, size_t size) noexcept
{
    const size_t rounded = (size + 7) & ~size_t{7};
    if (rounded > UINT32_MAX) return nullptr;
    return arena_malloc(static_cast<arena *>(data), static_cast<uint32_t>(rounded));
}
void arena_free_nothing(void *, void *) noexcept {}

// Unpacks one message the way the unpacked path does and releases it with
// its arena; false when it did not unpack.
bool unpack_in_arena(const PackedMessage &m)
{
    arena message_arena;
    arena_init(&message_arena, IXO_ARENA_BLOCK_SIZE);
    ProtobufCAllocator allocator{arena_alloc_rounded, arena_free_nothing, &message_arena};
    const bool unpacked = telemetry__telemetry__unpack(&allocator, m.size(), m.data()) != nullptr;
    arena_destroy(&message_arena);
    return unpacked;
}

void decode_workload(Path path, ixo_ctx *ctx, const Workload &w)
{
    for (const PackedMessage &m : w.messages) {
        const auto length = static_cast<int32_t>(m.size());
        if (path == Path::decode) {
            ixo_kvgpb_decode(ctx, length, m.data());
        } else if (path == Path::reference) {
            ixo_kvgpb::decode_unpacked(ctx, length, m.data());
        } else if (!unpack_in_arena(m)) {
            std::fprintf(stderr, "workload message does not unpack\n");
            std::exit(1);
        }
    }
}

// The measured loop; kept out of line so that callgrind can collect inside
// it alone.
[[gnu::noinline]] void run_passes(Path path, ixo_ctx *ctx, const Workload &w, unsigned passes)
{
    for (unsigned p = 0; p < passes; ++p) decode_workload(path, ctx, w);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool made_every_feature(ixo_ctx *ctx, const Workload &w)
{
    if (ixo_num_features(ctx) == w.numeric_leaves) return true;
    std::fprintf(stderr, "workload made %u features, expected %llu\n", ixo_num_features(ctx),
                 static_cast<unsigned long long>(w.numeric_leaves));
    return false;
}

// K passes into a context in which every feature of the workload exists.
double steady_passes(Path path, ixo_ctx *warmed, const Workload &w, unsigned passes)
{
    const auto start = std::chrono::steady_clock::now();
    run_passes(path, warmed, w, passes);
    return seconds_since(start);
}

// K passes, each into a fresh context; only the decoding counts.
double first_passes(Path path, const Workload &w, unsigned passes)
{
    double seconds = 0;
    for (unsigned p = 0; p < passes; ++p) {
        ixo_ctx *ctx = ixo_create_ctx();
        if (!ctx) std::exit(1);
        const auto start = std::chrono::steady_clock::now();
        run_passes(path, ctx, w, 1);
        seconds += seconds_since(start);
        if (path != Path::unpack && !made_every_feature(ctx, w)) std::exit(1);
        ixo_delete_ctx(ctx);
    }
    return seconds;
}

int write_messages(const std::string &folder)
{
    WorkloadShape shape;
    shape.interfaces = shape.processes = shape.memory_nodes = shape.peers = shape.rows_per_message = 3;
    const Workload w = build_workload(shape, [](size_t) { return uint64_t{1700000000000}; });
    for (size_t i = 0; i < w.messages.size(); ++i) {
        const std::string name = folder + "/workload-" + std::to_string(i + 1) + ".bin";
        std::ofstream out(name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(w.messages[i].data()),
                  static_cast<std::streamsize>(w.messages[i].size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", name.c_str());
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse_options(argc, argv, o, true)) return 2;
    if (!o.write_messages.empty()) return write_messages(o.write_messages);
    const Workload w = build_workload(WorkloadShape{}, [](size_t) { return uint64_t{1700000000000}; });

    ixo_ctx *warmed = nullptr;
    if (!o.first) {
        warmed = ixo_create_ctx();
        if (!warmed) return 1;
        decode_workload(Path::decode, warmed, w);
        if (!made_every_feature(warmed, w)) return 1;
    }
    const auto arm = [&](Path path) {
        return [&, path](unsigned passes) {
            return o.first ? first_passes(path, w, passes) : steady_passes(path, warmed, w, passes);
        };
    };
    run_arms(o, {w.messages.size(), w.numeric_leaves, w.bytes, "numeric leaves", "leaves"},
             {{"unpack", "bare unpack", arm(Path::unpack)},
              {"decode", o.first ? "first decode" : "decode", arm(Path::decode)},
              {"reference", o.first ? "first, unpacked" : "unpacked path", arm(Path::reference)}},
             {{1, 0}, {2, 0}, {1, 2}});
    if (warmed) ixo_delete_ctx(warmed);
    return 0;
}
