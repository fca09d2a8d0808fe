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
#include <memory>

#include "korvun/kvgpb_paths.h"
#include "korvun/name_walk.h"
#include "telemetry/message_tree.h"
#include "telemetry/unpacked_tree.h"

namespace {

struct MessageRelease {
    void operator()(Telemetry__Telemetry *m) const noexcept { telemetry__telemetry__free_unpacked(m, nullptr); }
};
using MessagePtr = std::unique_ptr<Telemetry__Telemetry, MessageRelease>;

} // namespace

void korvun::decode_unpacked(korvun_ctx *ctx, int32_t length, const uint8_t *bytes) noexcept
{
    const MessagePtr message(telemetry_tree::unpack_message(length, bytes, nullptr));
    if (message) name_message(*ctx, telemetry_tree::UnpackedTree{*message});
}

extern "C" void korvun_kvgpb_decode(korvun_ctx *ctx, int32_t length, const uint8_t *bytes) noexcept
{
    telemetry_tree::decode_message<korvun::decode_wire, korvun::decode_unpacked>(ctx, length, bytes);
}
