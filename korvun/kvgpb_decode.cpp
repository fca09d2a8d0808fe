// korvun_kvgpb_decode: one packed telemetry.Telemetry into a context's flat
// counters, and the unpacked path of it.
//
// The decoder takes a message through the wire walk (kvgpb_wire.cpp), or
// through this file's path when the walk declines it (kvgpb_paths.h). This
// path is the reference that the walk reproduces; both name leaves through
// the one walk of name_walk.h.
//
// The name of a leaf is the encoding path, the row's keys (name then text),
// "__" and each entry of the message's container list, the walk's saved
// process-id ("__process-id" and its text) and the leaf's name, run together.
// The container list belongs to the whole message: a container name, once
// met, is part of every later name in the message, in any row and at any
// depth (so from the second row on, equally named leaves of two sibling
// containers share one counter). The path, keys and containers are kept as a
// prefix of the name buffer, so each leaf only writes what follows them.
//
// Texts are used whole; only names of 4096 bytes or more are refused (see
// flat_name.h). More than ten keys or twenty container names are taken as
// they come: every one of them stays part of the name.
#include <cstdio>
#include <memory>
#include <string_view>

#include "kvgpb_paths.h"
#include "name_walk.h"
#include "telemetry.pb-c.h"
#include "telemetry_limits.h"
#include "wire_walker.h"

namespace korvun {

namespace {

using Field = Telemetry__TelemetryField;

std::string_view text_of(const char *s) noexcept { return s ? std::string_view(s) : std::string_view(); }

struct MessageRelease {
    void operator()(Telemetry__Telemetry *m) const noexcept { telemetry__telemetry__free_unpacked(m, nullptr); }
};
using MessagePtr = std::unique_ptr<Telemetry__Telemetry, MessageRelease>;

MessagePtr unpack(int32_t length, const uint8_t *bytes) noexcept
{
    if (length < 0 || (!bytes && length > 0)) return nullptr;
    const auto size = static_cast<size_t>(length);
    if (!telemetry_nesting_within_limit(bytes, size)) return nullptr;
    return MessagePtr(telemetry__telemetry__unpack(nullptr, size, bytes));
}

// The unpacked message as the naming walk reads it.
struct UnpackedTree {
    using Node = Field;
    const Telemetry__Telemetry &message;

    template <typename Fn> void each_row(Fn &&fn) const
    {
        for (size_t r = 0; r < message.n_data_gpbkv; ++r) fn(*message.data_gpbkv[r]);
    }
    template <typename Fn> void each_child(const Node &node, Fn &&fn) const
    {
        for (size_t i = 0; i < node.n_fields; ++i) fn(*node.fields[i]);
    }
    static std::string_view name(const Node &node) noexcept { return text_of(node.name); }
    static bool is_leaf(const Node &node) noexcept { return node.n_fields == 0; }
    static telemetry_wire::Value value(const Node &node) noexcept { return telemetry_wire::value_of(node); }
};

} // namespace

} // namespace korvun

void korvun::decode_unpacked(korvun_ctx *ctx, int32_t length, const uint8_t *bytes) noexcept
{
    const korvun::MessagePtr message = korvun::unpack(length, bytes);
    if (!message) {
        std::printf("telemetry unpack gives NULL pointer \n");
        return;
    }
    korvun::record_message_times(*ctx, *message);
    korvun::name_message(*ctx, korvun::UnpackedTree{*message}, korvun::text_of(message->encoding_path));
}

extern "C" void korvun_kvgpb_decode(korvun_ctx *ctx, int32_t length, const uint8_t *bytes) noexcept
{
    if (!ctx) return;
    if (!korvun::decode_wire(ctx, length, bytes)) korvun::decode_unpacked(ctx, length, bytes);
}
