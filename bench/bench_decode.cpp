// Steady-state decoding against bare unpacking of the same bytes.
//
// The decoder's own work is everything beyond the protobuf runtime: the
// nesting scan, the tree walk, the identity hashes and the feature lookups.
// The baseline therefore unpacks with the allocator the decoder uses (a
// per-message arena, lengths rounded to 8, released whole), so that the ratio
// shows only the decoder's cost. Every feature already exists when timing
// starts: this is the path each message takes once a device is known.
//
//   bench_decode [--repetitions R] [--passes K]
//       both arms, interleaved; minimum of R repetitions of K passes each.
//   bench_decode --only decode|unpack --passes N
//       N passes of one arm inside run_passes(), for instruction counts:
//       valgrind --tool=callgrind --toggle-collect='*run_passes*' ...
#include <cstdio>
#include <cstdlib>

#include "decode_vs_unpack.h"
#include "engine/arena.h"
#include "engine/ixo_ctx.h"
#include "decoder/kvgpb_decoder.h"
#include "telemetry.pb-c.h"
#include "workload.h"

namespace {

void *arena_alloc_rounded(void *data, size_t size) noexcept
{
    const size_t rounded = (size + 7) & ~size_t{7};
    if (rounded > UINT32_MAX) return nullptr;
    return arena_malloc(static_cast<arena *>(data), static_cast<uint32_t>(rounded));
}
void arena_free_nothing(void *, void *) noexcept {}

// Unpacks one message the way the decoder does and releases it with its
// arena; false when it did not unpack.
bool unpack_in_arena(const PackedMessage &m)
{
    arena message_arena;
    arena_init(&message_arena, IXO_ARENA_BLOCK_SIZE);
    ProtobufCAllocator allocator{arena_alloc_rounded, arena_free_nothing, &message_arena};
    const bool unpacked = telemetry__telemetry__unpack(&allocator, m.size(), m.data()) != nullptr;
    arena_destroy(&message_arena);
    return unpacked;
}

void decode_workload(ixo_ctx *ctx, const Workload &w)
{
    for (const PackedMessage &m : w.messages) ixo_kvgpb_decode(ctx, static_cast<int32_t>(m.size()), m.data());
}

void unpack_workload(const Workload &w)
{
    for (const PackedMessage &m : w.messages) {
        if (!unpack_in_arena(m)) {
            std::fprintf(stderr, "workload message does not unpack\n");
            std::exit(1);
        }
    }
}

// The measured loop of both arms; kept out of line so that callgrind can
// collect inside it alone.
[[gnu::noinline]] void run_passes(Arm arm, ixo_ctx *ctx, const Workload &w, unsigned passes)
{
    for (unsigned p = 0; p < passes; ++p) {
        if (arm == Arm::decode)
            decode_workload(ctx, w);
        else
            unpack_workload(w);
    }
}

// A context in which every feature of the workload exists.
ixo_ctx *warmed_context(const Workload &w)
{
    ixo_ctx *ctx = ixo_create_ctx();
    if (!ctx) return nullptr;
    decode_workload(ctx, w);
    if (ixo_num_features(ctx) != w.numeric_leaves) {
        std::fprintf(stderr, "workload made %u features, expected %llu\n", ixo_num_features(ctx),
                     static_cast<unsigned long long>(w.numeric_leaves));
        ixo_delete_ctx(ctx);
        return nullptr;
    }
    return ctx;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse_options(argc, argv, o)) return 2;
    const Workload w = build_workload(WorkloadShape{}, [](size_t) { return uint64_t{1700000000000}; });
    ixo_ctx *ctx = warmed_context(w);
    if (!ctx) return 1;
    run_arms(o, {w.messages.size(), w.numeric_leaves, w.bytes, "numeric leaves", "leaves"},
             [&](Arm arm, unsigned passes) { run_passes(arm, ctx, w, passes); });
    ixo_delete_ctx(ctx);
    return 0;
}
