// The key-value telemetry decoder, and its unpacked path.
//
// ixo_kvgpb_decode takes a message through the wire walk (kvgpb_wire.cpp),
// or through this file's path when the walk declines it (kvgpb_paths.h).
// This path is the reference that the walk reproduces.
//
// One message: unpack into a per-call arena, fetch the encoding path's record,
// ask the encoding-path filter, then walk every row. A row's "keys" children
// become tags (key entry + value entry) and its "content" tree is walked
// depth-first; every numeric leaf becomes a feature whose identity is a djb2
// chain over the encoding path, the tags, the enclosing containers (each with
// its mapped leaves) and the leaf's name. Each level carries its own copy of
// the position and the hash, so siblings start from the same entries.
#include "kvgpb_decoder.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "../engine/arena.h"
#include "../engine/hashes.h"
#include "filters.h"
#include "kvgpb_paths.h"
#include "l2kmap.h"
#include "telemetry.pb-c.h"
#include "telemetry_limits.h"
#include "value_text.h"

namespace {

using Field = Telemetry__TelemetryField;
using ixo_kvgpb::kMaxEntries;
using ixo_kvgpb::Level;
using ixo_kvgpb::TagResult;

// The protobuf runtime allocates the whole message from the arena. Lengths are
// rounded so that every structure it builds there is aligned.
void *arena_alloc_for_protobuf(void *data, size_t size) noexcept
{
    const size_t rounded = (size + 7) & ~size_t{7};
    if (rounded > UINT32_MAX || rounded < size) return nullptr;
    return arena_malloc(static_cast<arena *>(data), static_cast<uint32_t>(rounded));
}
void arena_free_for_protobuf(void *, void *) noexcept {}

struct RowWalk {
    ixo_ctx *ctx;
    const Telemetry__Telemetry *message;
    arena *message_arena;
    epdata *ep;
    const L2KMap_EncPathCxt *mapping;
    // A tag's text could not be copied: the rest of the row would carry a
    // wrong identity, so it is dropped.
    bool out_of_memory;
    uint8_t kinds[kMaxEntries];
    const char *texts[kMaxEntries];
};

bool is_leaf(const Field &f) noexcept { return f.n_fields == 0; }

// The text a key or mapped leaf contributes as its value, or null when its
// value case gives none. Numeric texts are copied into the message arena.
const char *tag_value_text(RowWalk &w, const Field &f) noexcept
{
    switch (f.typed_value_case) {
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE:
        return f.string_value;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BOOL_VALUE:
        return f.bool_value ? "true" : "false";
    default: {
        char buf[kScalarTextMax];
        const int n = render_scalar_value(f, buf);
        if (n < 0) return nullptr;
        auto *copy = static_cast<char *>(arena_malloc(w.message_arena, static_cast<uint32_t>(n) + 1));
        if (!copy) {
            w.out_of_memory = true;
            return nullptr;
        }
        std::memcpy(copy, buf, static_cast<size_t>(n) + 1);
        return copy;
    }
    }
}

// Turns a key, or a mapped leaf, into a tag at the level's position.
TagResult add_tag(RowWalk &w, Level &level, const Field &f) noexcept
{
    if (ixo_checkfilter(&w.ctx->settings.feature_key_filter, f.name) == IXO_FILTER_REJECT) return TagResult::drop_row;
    if (std::strcmp(f.name, "process-id") == 0) return TagResult::drop_row;
    if (f.typed_value_case == TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE) return TagResult::drop_row;
    if (f.typed_value_case == TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE__NOT_SET) return TagResult::skipped;
    const char *value = tag_value_text(w, f);
    if (!value) return w.out_of_memory ? TagResult::drop_row : TagResult::skipped;
    if (level.position > kMaxEntries - 2) return TagResult::skipped;
    w.kinds[level.position] = IXO_KIND_KEY_ENTRY;
    w.texts[level.position] = f.name;
    w.kinds[level.position + 1] = IXO_KIND_VALUE_ENTRY;
    w.texts[level.position + 1] = value;
    strdjb2_add(&level.hash, f.name);
    strdjb2_add(&level.hash, value);
    level.position += 2;
    return TagResult::added;
}

// Mapped leaves directly under a node become tags of everything at that level.
void add_mapped_leaf_tags(RowWalk &w, Level &level, const Field &node) noexcept
{
    if (!w.mapping) return;
    for (size_t i = 0; i < node.n_fields; ++i) {
        const Field &child = *node.fields[i];
        if (is_leaf(child) && L2KMap_IsLeafMappedToKey(w.mapping, child.name)) add_tag(w, level, child);
    }
}

void update_feature(RowWalk &w, const Level &level, const Field &leaf) noexcept
{
    uint64_t value;
    if (w.out_of_memory || !ixo_kvgpb::feature_value(w.ctx->settings, leaf, value)) return;
    uint64_t full_hash = level.hash;
    strdjb2_add(&full_hash, leaf.name);
    ixo_ctx *ctx = w.ctx;
    int32_t index = ixo_find_feature_by_full_hash_and_leaf(ctx, full_hash, leaf.name);
    if (index < 0) {
        if (ixo_check_epdata_limits(ctx, w.ep)) return;
        const feature_path path{static_cast<uint8_t>(level.position), w.kinds, w.texts};
        index = fstore_create_feature(ctx->store, full_hash, w.ep, w.message->encoding_path, leaf.name, &path);
        if (index < 0) return;
    }
    ctx->store->values[index] = value;
    ctx->store->timestamps[index] = w.message->msg_timestamp;
}

void visit(RowWalk &w, Level level, const Field &node) noexcept
{
    if (w.out_of_memory) return;
    if (!node.name || node.name[0] == '\0') {
        w.ctx->internal_errors += 1;
        return;
    }
    if (is_leaf(node)) {
        update_feature(w, level, node);
        return;
    }
    size_t named = 0;
    for (size_t i = 0; i < node.n_fields; ++i) named += node.fields[i]->name != nullptr;
    if (named != node.n_fields) {
        (named == 0 ? w.ctx->unnamed_fields : w.ctx->unknown_structures) += 1;
        return;
    }
    if (level.position > kMaxEntries - 1) {
        w.ctx->internal_errors += 1;
        return;
    }
    w.kinds[level.position] = IXO_KIND_CONTAINER_ENTRY;
    w.texts[level.position] = node.name;
    Level inner{level.position + 1, level.hash};
    strdjb2_add(&inner.hash, node.name);
    add_mapped_leaf_tags(w, inner, node);
    for (size_t i = 0; i < node.n_fields; ++i) visit(w, inner, *node.fields[i]);
}

// Returns false when the rest of the row is dropped.
bool process_keys(RowWalk &w, Level &row, const Field &keys) noexcept
{
    for (size_t i = 0; i < keys.n_fields; ++i) {
        if (add_tag(w, row, *keys.fields[i]) == TagResult::drop_row) return false;
    }
    return true;
}

void process_content(RowWalk &w, Level &row, const Field &content) noexcept
{
    add_mapped_leaf_tags(w, row, content);
    for (size_t i = 0; i < content.n_fields; ++i) visit(w, row, *content.fields[i]);
}

void process_row(RowWalk &w, uint64_t path_hash, const Field &row_node) noexcept
{
    Level row{0, path_hash};
    w.out_of_memory = false;
    for (size_t i = 0; i < row_node.n_fields; ++i) {
        const Field &child = *row_node.fields[i];
        if (!child.name) continue;
        const std::string_view name(child.name);
        if (name == "keys") {
            if (!process_keys(w, row, child)) return;
        } else if (name == "content") {
            process_content(w, row, child);
        }
        if (w.out_of_memory) return;
    }
}

void decode_message(ixo_ctx *ctx, const Telemetry__Telemetry &msg, arena &message_arena) noexcept
{
    ctx->last_collection_id = msg.collection_id;
    if (msg.msg_timestamp > ctx->last_message_timestamp) ctx->last_message_timestamp = msg.msg_timestamp;

    epdata *ep = ixo_feature_store_touch_encpath_data(ctx->store, msg.encoding_path);
    if (!ep) {
        std::printf("cant create epdata\n");
        return;
    }
    if (ep->features_limit == 0) return;
    if (ixo_checkfilter(&ctx->settings.encoding_path_filter, msg.encoding_path) == IXO_FILTER_REJECT) return;

    uint64_t path_hash = IXO_DJB2_SEED;
    strdjb2_add(&path_hash, msg.encoding_path);

    RowWalk w;
    w.ctx = ctx;
    w.message = &msg;
    w.message_arena = &message_arena;
    w.ep = ep;
    w.mapping = L2KMap_GetEncPathCxt(msg.encoding_path);
    for (size_t r = 0; r < msg.n_data_gpbkv; ++r) process_row(w, path_hash, *msg.data_gpbkv[r]);
}

} // namespace

void ixo_kvgpb::decode_unpacked(ixo_ctx *ctx, int32_t length, const uint8_t *buffer) noexcept
{
    ctx->messages_decoded += 1;

    arena message_arena;
    arena_init(&message_arena, IXO_ARENA_BLOCK_SIZE);
    ProtobufCAllocator allocator{arena_alloc_for_protobuf, arena_free_for_protobuf, &message_arena};
    Telemetry__Telemetry *msg = nullptr;
    if (length >= 0 && (buffer || length == 0) && telemetry_nesting_within_limit(buffer, static_cast<size_t>(length)))
        msg = telemetry__telemetry__unpack(&allocator, static_cast<size_t>(length), buffer);
    if (!msg) {
        std::printf("telemetry unpack gives NULL pointer \n");
    } else {
        decode_message(ctx, *msg, message_arena);
    }
    // Everything the runtime built lives in the arena: releasing the arena
    // releases the message without walking it.
    arena_destroy(&message_arena);
}

extern "C" void ixo_kvgpb_decode(ixo_ctx *ctx, int32_t length, const uint8_t *buffer) noexcept
{
    if (!ctx) return;
    if (!ixo_kvgpb::decode_wire(ctx, length, buffer)) ixo_kvgpb::decode_unpacked(ctx, length, buffer);
}
