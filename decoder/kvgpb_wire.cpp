// The wire walk of ixo_kvgpb_decode: the unpacked path's decoding
// (kvgpb_decoder.cpp) done over the packed bytes, read where they lie through
// telemetry/wire_walker.h, for every message the walker takes.
//
// Function for function the same walk as the unpacked path, in the same
// order, with the same counters, filter calls and printed lines; the
// differential fuzz target holds the two against each other. What differs is
// how texts are held: the entries of the current position are views into the
// message, and a C string is made only where the unpacked path hands one on:
//   - the encoding path, once per message (for its record, the path filter,
//     the mapping and new features);
//   - a key's or mapped leaf's name for the key filter, only while one is set;
//   - a leaf's name for the feature lookup;
//   - the entries of a new feature, each copied once, when a feature first
//     needs it (steady-state decoding copies none);
//   - a numeric key's text, rendered and copied as the unpacked path does.
// The first three go to a stack buffer, or to the per-call arena when longer;
// the others to the per-call arena.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "../engine/arena.h"
#include "../engine/djb2.h"
#include "filters.h"
#include "kvgpb_paths.h"
#include "l2kmap.h"
#include "l2kmap_view.h"
#include "value_text.h"
#include "wire_walker.h"

namespace {

using ixo_kvgpb::kMaxEntries;
using ixo_kvgpb::Level;
using ixo_kvgpb::TagResult;
using telemetry_wire::Children;
using telemetry_wire::FieldList;
using telemetry_wire::Node;
using telemetry_wire::Span;
using telemetry_wire::Value;

// Stack room for a C string copy; longer texts go to the arena.
constexpr size_t kRoom = 256;

constexpr std::string_view kKeysNode = "keys";
constexpr std::string_view kContentNode = "content";
constexpr std::string_view kProcessId = "process-id";

// The identity hash over a view: strdjb2_add's steps, four bytes a round.
uint64_t djb2_text(uint64_t hash, std::string_view text) noexcept
{
    const char *s = text.data();
    size_t n = text.size();
    for (; n >= 4; n -= 4, s += 4)
        hash = djb2_step(djb2_step(djb2_step(djb2_step(hash, s[0]), s[1]), s[2]), s[3]);
    for (; n > 0; --n, ++s) hash = djb2_step(hash, *s);
    return hash;
}

// A NUL-terminated copy of text, in room when it fits; null when the arena
// has no memory for a longer one. Texts are views of a walked message, so
// their length is far below 2^32.
const char *terminated(std::string_view text, char (&room)[kRoom], arena &a) noexcept
{
    char *out = room;
    if (text.size() >= kRoom) {
        out = static_cast<char *>(arena_malloc(&a, static_cast<uint32_t>(text.size() + 1)));
        if (!out) return nullptr;
    }
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

// terminated() and djb2_text() together: a text of 1 to 31 bytes is copied
// as a fixed 32 bytes when the message has that many from its start (so the
// copy is two moves, not a call), then terminated.
const char *hashed_copy(uint64_t hash, std::string_view text, const uint8_t *readable_end, char (&room)[kRoom], arena &a,
                        uint64_t &hashed) noexcept
{
    hashed = djb2_text(hash, text);
    const auto *from = reinterpret_cast<const uint8_t *>(text.data());
    if (text.size() - 1 < 31 && readable_end - from >= 32) {
        std::memcpy(room, from, 32);
        room[text.size()] = '\0';
        return room;
    }
    return terminated(text, room, a);
}

struct RowWalk {
    ixo_ctx *ctx;
    const telemetry_wire::Message *message;
    const char *encoding_path;
    arena *message_arena;
    epdata *ep;
    const L2KMap_EncPathCxt *mapping;
    // A tag's text could not be copied: the rest of the row would carry a
    // wrong identity, so it is dropped.
    bool out_of_memory;
    uint8_t kinds[kMaxEntries];
    std::string_view texts[kMaxEntries];
    // C strings of texts, or null until a new feature needs one.
    const char *c_texts[kMaxEntries];
    char name_room[kRoom];
    char leaf_room[kRoom];
};

void set_entry(RowWalk &w, unsigned i, uint8_t kind, std::string_view text, const char *c_text) noexcept
{
    w.kinds[i] = kind;
    w.texts[i] = text;
    w.c_texts[i] = c_text;
}

// Gives the first count entries their C strings; false without memory.
bool terminate_entries(RowWalk &w, unsigned count) noexcept
{
    for (unsigned i = 0; i < count; ++i) {
        if (w.c_texts[i]) continue;
        const std::string_view text = w.texts[i];
        auto *copy = static_cast<char *>(arena_malloc(w.message_arena, static_cast<uint32_t>(text.size() + 1)));
        if (!copy) return false;
        if (!text.empty()) std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
        w.c_texts[i] = copy;
    }
    return true;
}

// The text a key or mapped leaf contributes as its value; false when its
// value case gives none. Numeric texts are copied into the message arena.
bool tag_value_text(RowWalk &w, const Value &v, std::string_view &text, const char *&c_text) noexcept
{
    switch (v.which) {
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE:
        text = v.text;
        c_text = nullptr;
        return true;
    case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BOOL_VALUE:
        c_text = v.boolean ? "true" : "false";
        text = c_text;
        return true;
    default: {
        char buf[kScalarTextMax];
        const int n = telemetry_wire::render_scalar(v, buf);
        if (n < 0) return false;
        auto *copy = static_cast<char *>(arena_malloc(w.message_arena, static_cast<uint32_t>(n) + 1));
        if (!copy) {
            w.out_of_memory = true;
            return false;
        }
        std::memcpy(copy, buf, static_cast<size_t>(n) + 1);
        text = std::string_view(copy, static_cast<size_t>(n));
        c_text = copy;
        return true;
    }
    }
}

// Turns a key, or a mapped leaf, into a tag at the level's position.
TagResult add_tag(RowWalk &w, Level &level, const Node &f) noexcept
{
    const ixo_filter &filter = w.ctx->settings.feature_key_filter;
    if (filter.check_fn) {
        const char *name = terminated(f.name, w.name_room, *w.message_arena);
        if (!name) {
            w.out_of_memory = true;
            return TagResult::drop_row;
        }
        if (ixo_checkfilter(&filter, name) == IXO_FILTER_REJECT) return TagResult::drop_row;
    }
    if (f.name == kProcessId) return TagResult::drop_row;
    if (f.value.which == TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE) return TagResult::drop_row;
    if (f.value.which == TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE__NOT_SET) return TagResult::skipped;
    std::string_view value;
    const char *c_value = nullptr;
    if (!tag_value_text(w, f.value, value, c_value)) return w.out_of_memory ? TagResult::drop_row : TagResult::skipped;
    if (level.position > kMaxEntries - 2) return TagResult::skipped;
    set_entry(w, level.position, IXO_KIND_KEY_ENTRY, f.name, nullptr);
    set_entry(w, level.position + 1, IXO_KIND_VALUE_ENTRY, value, c_value);
    level.hash = djb2_text(djb2_text(level.hash, f.name), value);
    level.position += 2;
    return TagResult::added;
}

// Mapped leaves directly under a node become tags of everything at that level.
void add_mapped_leaf_tags(RowWalk &w, Level &level, const Node &node) noexcept
{
    if (!w.mapping) return;
    Node child;
    for (Children children(*w.message, node); children.next(child);) {
        if (child.is_leaf() && ixo_l2kmap::leaf_is_mapped(w.mapping, child.name)) add_tag(w, level, child);
    }
}

void update_feature(RowWalk &w, const Level &level, std::string_view leaf_name_text, const Value &leaf_value) noexcept
{
    uint64_t value;
    if (w.out_of_memory || !ixo_kvgpb::feature_value(w.ctx->settings, telemetry_wire::as_field(leaf_value), value))
        return;
    uint64_t full_hash;
    const char *leaf_name =
        hashed_copy(level.hash, leaf_name_text, w.message->body.end, w.leaf_room, *w.message_arena, full_hash);
    if (!leaf_name) return;
    ixo_ctx *ctx = w.ctx;
    int32_t index = ixo_find_feature_by_full_hash_and_leaf(ctx, full_hash, leaf_name);
    if (index < 0) {
        if (ixo_check_epdata_limits(ctx, w.ep)) return;
        if (!terminate_entries(w, level.position)) return;
        const feature_path path{static_cast<uint8_t>(level.position), w.kinds, w.c_texts};
        index = fstore_create_feature(ctx->store, full_hash, w.ep, w.encoding_path, leaf_name, &path);
        if (index < 0) return;
    }
    ctx->store->values[index] = value;
    ctx->store->timestamps[index] = w.message->msg_timestamp;
}

void visit_children(RowWalk &w, const Level &level, const Node &node) noexcept;

inline void visit_leaf(RowWalk &w, const Level &level, std::string_view name, const Value &value) noexcept
{
    if (w.out_of_memory) return;
    if (name.empty()) {
        w.ctx->internal_errors += 1;
        return;
    }
    update_feature(w, level, name, value);
}

// Leaves are visited in their parent's loop; only containers recurse.
inline void visit(RowWalk &w, const Level &level, const Node &node) noexcept
{
    if (node.is_leaf()) {
        visit_leaf(w, level, node.name, node.value);
        return;
    }
    if (w.out_of_memory) return;
    if (node.name.empty()) {
        w.ctx->internal_errors += 1;
        return;
    }
    // A missing name reads as the empty one, so the unpacked path's count of
    // nameless children (unnamed_fields, unknown_structures) has nothing to
    // count here either.
    if (level.position > kMaxEntries - 1) {
        w.ctx->internal_errors += 1;
        return;
    }
    set_entry(w, level.position, IXO_KIND_CONTAINER_ENTRY, node.name, nullptr);
    Level inner{level.position + 1, djb2_text(level.hash, node.name)};
    add_mapped_leaf_tags(w, inner, node);
    visit_children(w, inner, node);
}

// The usual leaf is read and visited in one step, without a Node.
void visit_children(RowWalk &w, const Level &level, const Node &node) noexcept
{
    const telemetry_wire::Message &msg = *w.message;
    FieldList children = telemetry_wire::children_of(node);
    Node child;
    for (Span bytes; children.next(bytes);) {
        if (msg.plain_leaf(bytes, child.name, child.value)) {
            visit_leaf(w, level, child.name, child.value);
        } else {
            msg.open(bytes, child);
            visit(w, level, child);
        }
    }
}

// Returns false when the rest of the row is dropped.
bool process_keys(RowWalk &w, Level &row, const Node &keys) noexcept
{
    Node key;
    for (Children children(*w.message, keys); children.next(key);) {
        if (add_tag(w, row, key) == TagResult::drop_row) return false;
    }
    return true;
}

void process_content(RowWalk &w, Level &row, const Node &content) noexcept
{
    add_mapped_leaf_tags(w, row, content);
    visit_children(w, row, content);
}

void process_row(RowWalk &w, uint64_t path_hash, Span row_node) noexcept
{
    Level row{0, path_hash};
    w.out_of_memory = false;
    Node child;
    for (Children children(*w.message, row_node); children.next(child);) {
        if (child.name == kKeysNode) {
            if (!process_keys(w, row, child)) return;
        } else if (child.name == kContentNode) {
            process_content(w, row, child);
        }
        if (w.out_of_memory) return;
    }
}

void decode_message(ixo_ctx *ctx, const telemetry_wire::Message &msg, arena &message_arena) noexcept
{
    char path_room[kRoom];
    const char *path = terminated(msg.encoding_path, path_room, message_arena);
    if (!path) {
        // No memory for a copy of the path: what the unpacked path says, and
        // leaves, when it has none for the message.
        std::printf("telemetry unpack gives NULL pointer \n");
        return;
    }
    ctx->last_collection_id = msg.collection_id;
    if (msg.msg_timestamp > ctx->last_message_timestamp) ctx->last_message_timestamp = msg.msg_timestamp;

    epdata *ep = ixo_feature_store_touch_encpath_data(ctx->store, path);
    if (!ep) {
        std::printf("cant create epdata\n");
        return;
    }
    if (ep->features_limit == 0) return;
    if (ixo_checkfilter(&ctx->settings.encoding_path_filter, path) == IXO_FILTER_REJECT) return;

    const uint64_t path_hash = djb2_text(IXO_DJB2_SEED, msg.encoding_path);

    RowWalk w;
    w.ctx = ctx;
    w.message = &msg;
    w.encoding_path = path;
    w.message_arena = &message_arena;
    w.ep = ep;
    w.mapping = L2KMap_GetEncPathCxt(path);
    FieldList rows = msg.rows();
    for (Span bytes; rows.next(bytes);) process_row(w, path_hash, bytes);
}

} // namespace

bool ixo_kvgpb::decode_wire(ixo_ctx *ctx, int32_t length, const uint8_t *buffer) noexcept
{
    telemetry_wire::Message msg;
    if (length < 0 || !telemetry_wire::read_message(buffer, static_cast<size_t>(length), msg)) return false;
    ctx->messages_decoded += 1;
    arena message_arena;
    arena_init(&message_arena, IXO_ARENA_BLOCK_SIZE);
    decode_message(ctx, msg, message_arena);
    arena_destroy(&message_arena);
    return true;
}
