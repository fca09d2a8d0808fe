// The feature walk of ixo_kvgpb_decode over one message, written once over
// the tree of telemetry/message_tree.h, for both ways of reading it: the
// unpacked tree (kvgpb_decoder.cpp) and the packed bytes (kvgpb_wire.cpp).
// The differential fuzz target still holds the two readings against each
// other.
//
// One message: fetch the encoding path's record, ask the encoding-path
// filter, then walk every row. A row's "keys" children become tags (key entry
// + value entry) and its "content" tree is walked depth-first; every numeric
// leaf becomes a feature whose identity is a djb2 chain over the encoding
// path, the tags, the enclosing containers (each with its mapped leaves) and
// the leaf's name. Each level carries its own copy of the position and the
// hash, so siblings start from the same entries.
//
// Texts are views into the message; only C strings that a callee needs are
// made, and an entry's only when a new feature needs it (steady-state
// decoding makes none). A tree whose texts are not C strings already (the
// wire bytes) has them made in a stack room for one use (the encoding path,
// a key's name for the key filter, a leaf's name for the feature lookup), in
// the per-call arena for a new feature's entries or a longer text.
#ifndef IXO_KVGPB_WALK_H
#define IXO_KVGPB_WALK_H

#include <cstdio>
#include <cstring>
#include <string_view>

#include "decoder/feature_value.h"
#include "decoder/filters.h"
#include "decoder/l2kmap.h"
#include "decoder/l2kmap_view.h"
#include "engine/arena.h"
#include "engine/ixo_ctx.h"
#include "ixo/djb2.h"
#include "telemetry/message_tree.h"
#include "telemetry/unpacked_tree.h"
#include "telemetry/value_text.h"
#include "telemetry/wire_walker.h"

namespace ixo_kvgpb {

// The entries of a feature's path (containers, keys and their values) number
// at most kMaxEntries.
inline constexpr unsigned kMaxEntries = 128;

// Room for a C string made for one use; longer texts go to the arena.
inline constexpr size_t kRoom = 256;

// The identity hash over a view: strdjb2_add's steps, four bytes a round.
inline uint64_t djb2_text(uint64_t hash, std::string_view text) noexcept
{
    const char *s = text.data();
    size_t n = text.size();
    for (; n >= 4; n -= 4, s += 4) hash = djb2_step(djb2_step(djb2_step(djb2_step(hash, s[0]), s[1]), s[2]), s[3]);
    for (; n > 0; --n, ++s) hash = djb2_step(hash, *s);
    return hash;
}

// A NUL-terminated copy of text in the arena; null without memory. Texts
// are views of a walked message, so their length is far below 2^32.
inline const char *arena_copy(arena &a, std::string_view text) noexcept
{
    auto *copy = static_cast<char *>(arena_malloc(&a, static_cast<uint32_t>(text.size() + 1)));
    if (!copy) return nullptr;
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// A NUL-terminated copy of a text of a message whose bytes end at
// readable_end, for one use: in room, or in the arena when room is too
// small; null without memory. A text of 1 to 31 bytes is copied as a fixed
// 32 bytes when the bytes hold that many from its start (two moves, not a
// call), then terminated.
inline const char *room_copy(std::string_view text, char (&room)[kRoom], const uint8_t *readable_end, arena &a) noexcept
{
    const auto *from = reinterpret_cast<const uint8_t *>(text.data());
    if (text.size() - 1 < 31 && readable_end - from >= 32) {
        std::memcpy(room, from, 32);
        room[text.size()] = '\0';
        return room;
    }
    if (text.size() >= kRoom) return arena_copy(a, text);
    if (!text.empty()) std::memcpy(room, text.data(), text.size());
    room[text.size()] = '\0';
    return room;
}

template <telemetry_tree::MessageTree Tree> class FeatureWalk {
    using Node = typename Tree::Node;
    using Value = telemetry_wire::Value;

    // The walk's position in the entries and the identity hash so far.
    struct Level {
        unsigned position;
        uint64_t hash;
    };

    // What became of a key or mapped leaf.
    enum class TagResult { added, skipped, drop_row };

  public:
    // Texts the walk renders go to message_arena, which outlives the walk.
    FeatureWalk(ixo_ctx *ctx, const Tree &tree, arena &message_arena) noexcept
        : ctx_(ctx), tree_(tree), arena_(message_arena)
    {
    }

    void run() noexcept
    {
        const std::string_view path_text = tree_.encoding_path();
        path_ = c_string(path_text, path_room_);
        if (!path_) {
            // No memory for a copy of the path: what the unpacked path says,
            // and leaves, when it has none for the message.
            telemetry_tree::report_not_unpacked();
            return;
        }
        ctx_->last_collection_id = tree_.message.collection_id;
        if (tree_.message.msg_timestamp > ctx_->last_message_timestamp)
            ctx_->last_message_timestamp = tree_.message.msg_timestamp;

        ep_ = ixo_feature_store_touch_encpath_data(ctx_->store, path_);
        if (!ep_) {
            std::printf("cant create epdata\n");
            return;
        }
        if (ep_->features_limit == 0) return;
        if (ixo_checkfilter(&ctx_->settings.encoding_path_filter, path_) == IXO_FILTER_REJECT) return;

        const uint64_t path_hash = djb2_text(IXO_DJB2_SEED, path_text);
        mapping_ = L2KMap_GetEncPathCxt(path_);
        tree_.each_row([&](const Node &row) { process_row(path_hash, row); });
    }

  private:
    void process_row(uint64_t path_hash, const Node &row_node) noexcept
    {
        Level row{0, path_hash};
        out_of_memory_ = false;
        tree_.each_child(row_node, [&](const Node &child) {
            const std::string_view name = Tree::name(child);
            if (name == telemetry_tree::kKeysNode) {
                if (!process_keys(row, child)) return false;
            } else if (name == telemetry_tree::kContentNode) {
                add_mapped_leaf_tags(row, child);
                visit_children(row, child);
            }
            return !out_of_memory_;
        });
    }

    // Returns false when the rest of the row is dropped.
    bool process_keys(Level &row, const Node &keys) noexcept
    {
        bool kept = true;
        tree_.each_child(keys, [&](const Node &key) { return kept = add_tag(row, key) != TagResult::drop_row; });
        return kept;
    }

    // A C string of a text of the tree, made in room if it has to be.
    const char *c_string(std::string_view text, char (&room)[kRoom]) noexcept
    {
        if constexpr (Tree::kCStrings)
            return text.data();
        else
            return room_copy(text, room, tree_.message.body.end, arena_);
    }

    // The C string of a text of the tree when it has one; null otherwise.
    static const char *held_c_string(std::string_view text) noexcept
    {
        if constexpr (Tree::kCStrings)
            return text.data();
        else
            return nullptr;
    }

    void set_entry(unsigned i, uint8_t kind, std::string_view text, const char *c_text) noexcept
    {
        kinds_[i] = kind;
        texts_[i] = text;
        c_texts_[i] = c_text;
    }

    // Gives the first count entries their C strings; false without memory.
    bool terminate_entries(unsigned count) noexcept
    {
        if constexpr (!Tree::kCStrings) {
            for (unsigned i = 0; i < count; ++i) {
                if (!c_texts_[i] && !(c_texts_[i] = arena_copy(arena_, texts_[i]))) return false;
            }
        }
        return true;
    }

    // The text a key or mapped leaf contributes as its value, and its C
    // string where one is at hand; false when its value case gives none.
    // Numeric texts are copied into the message arena.
    bool tag_value_text(const Value &v, std::string_view &text, const char *&c_text) noexcept
    {
        switch (v.which) {
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE:
            text = v.text;
            c_text = held_c_string(text);
            return true;
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BOOL_VALUE:
            c_text = v.boolean ? "true" : "false";
            text = c_text;
            return true;
        default: {
            char buf[kScalarTextMax];
            const int n = telemetry_wire::render_scalar(v, buf);
            if (n < 0) return false;
            const std::string_view rendered(buf, static_cast<size_t>(n));
            c_text = arena_copy(arena_, rendered);
            if (!c_text) {
                out_of_memory_ = true;
                return false;
            }
            text = std::string_view(c_text, rendered.size());
            return true;
        }
        }
    }

    // Turns a key, or a mapped leaf, into a tag at the level's position.
    TagResult add_tag(Level &level, const Node &f) noexcept
    {
        const std::string_view name = Tree::name(f);
        const ixo_filter &filter = ctx_->settings.feature_key_filter;
        if (filter.check_fn) {
            const char *c_name = c_string(name, name_room_);
            if (!c_name) {
                out_of_memory_ = true;
                return TagResult::drop_row;
            }
            if (ixo_checkfilter(&filter, c_name) == IXO_FILTER_REJECT) return TagResult::drop_row;
        }
        if (name == telemetry_tree::kProcessId) return TagResult::drop_row;
        const Value &value = Tree::value(f);
        if (value.which == TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE) return TagResult::drop_row;
        if (value.which == TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE__NOT_SET) return TagResult::skipped;
        std::string_view text;
        const char *c_text = nullptr;
        if (!tag_value_text(value, text, c_text)) return out_of_memory_ ? TagResult::drop_row : TagResult::skipped;
        if (level.position > kMaxEntries - 2) return TagResult::skipped;
        set_entry(level.position, IXO_KIND_KEY_ENTRY, name, held_c_string(name));
        set_entry(level.position + 1, IXO_KIND_VALUE_ENTRY, text, c_text);
        level.hash = djb2_text(djb2_text(level.hash, name), text);
        level.position += 2;
        return TagResult::added;
    }

    // Mapped leaves directly under a node become tags of everything at that
    // level.
    void add_mapped_leaf_tags(Level &level, const Node &node) noexcept
    {
        if (!mapping_) return;
        tree_.each_child(node, [&](const Node &child) {
            if (Tree::is_leaf(child) && ixo_l2kmap::leaf_is_mapped(mapping_, Tree::name(child))) add_tag(level, child);
            return true;
        });
    }

    void update_feature(const Level &level, std::string_view leaf_name, const Value &leaf_value) noexcept
    {
        uint64_t value;
        if (!feature_value(ctx_->settings, leaf_value, value)) return;
        const uint64_t full_hash = djb2_text(level.hash, leaf_name);
        const char *leaf = c_string(leaf_name, leaf_room_);
        if (!leaf) return;
        int32_t index = ixo_find_feature_by_full_hash_and_leaf(ctx_, full_hash, leaf);
        if (index < 0) {
            if (ixo_check_epdata_limits(ctx_, ep_)) return;
            if (!terminate_entries(level.position)) return;
            const feature_path path{static_cast<uint8_t>(level.position), kinds_, c_texts_};
            index = fstore_create_feature(ctx_->store, full_hash, ep_, path_, leaf, &path);
            if (index < 0) return;
        }
        ctx_->store->values[index] = value;
        ctx_->store->timestamps[index] = tree_.message.msg_timestamp;
    }

    void visit(const Level &level, const Node &node) noexcept
    {
        if (out_of_memory_) return;
        const std::string_view name = Tree::name(node);
        if (name.empty()) {
            ctx_->internal_errors += 1;
            return;
        }
        if (Tree::is_leaf(node)) {
            update_feature(level, name, Tree::value(node));
            return;
        }
        if (level.position > kMaxEntries - 1) {
            ctx_->internal_errors += 1;
            return;
        }
        set_entry(level.position, IXO_KIND_CONTAINER_ENTRY, name, held_c_string(name));
        Level inner{level.position + 1, djb2_text(level.hash, name)};
        add_mapped_leaf_tags(inner, node);
        visit_children(inner, node);
    }

    void visit_children(const Level &level, const Node &node) noexcept
    {
        tree_.each_child(node, [&](const Node &child) {
            visit(level, child);
            return true;
        });
    }

    ixo_ctx *const ctx_;
    const Tree &tree_;
    arena &arena_;
    const char *path_ = nullptr;
    epdata *ep_ = nullptr;
    const L2KMap_EncPathCxt *mapping_ = nullptr;
    // A tag's text could not be copied: the rest of the row would carry a
    // wrong identity, so it is dropped.
    bool out_of_memory_ = false;
    uint8_t kinds_[kMaxEntries];
    std::string_view texts_[kMaxEntries];
    // C strings of texts_, or null until a new feature needs one.
    const char *c_texts_[kMaxEntries];
    char path_room_[kRoom];
    char name_room_[kRoom];
    char leaf_room_[kRoom];
};

} // namespace ixo_kvgpb

#endif
