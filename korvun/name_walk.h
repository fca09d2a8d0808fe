// The naming walk of korvun_kvgpb_decode over one message, written once over
// the tree of telemetry/message_tree.h, for both ways of reading it: the
// unpacked message tree (kvgpb_decode.cpp) and the packed bytes
// (kvgpb_wire.cpp). kvgpb_decode.cpp's opening comment gives the naming
// rules.
//
// Names, keys and container names are views into the message, which
// outlives the walk; a key's text source is a copy of its value. The flat
// name is built in one FlatName buffer, whose C string is the one the name
// table needs: no other text is copied.
#ifndef KORVUN_NAME_WALK_H
#define KORVUN_NAME_WALK_H

#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "korvun/context.h"
#include "korvun/counter_entry.h"
#include "korvun/counter_value.h"
#include "korvun/flat_name.h"
#include "telemetry/message_tree.h"
#include "telemetry/value_text.h"
#include "telemetry/wire_walker.h"

namespace korvun {

namespace name_walk {

inline constexpr std::string_view kProcessName = "process-name";
inline constexpr std::string_view kContainerSeparator = "__";
inline constexpr std::string_view kJunkKeyText = "junk";

using telemetry_wire::Value;

// A key of the current row: its name, and the value whose text it carries
// (a bytes key's is the one of the key before it; none for the empty text).
struct Key {
    std::string_view name;
    bool has_text_source;
    Value text_source;
};

// String values as they are, numbers and bools rendered into buf, anything
// else "junk".
inline std::string_view key_text(const Key &k, char (&buf)[kScalarTextMax]) noexcept
{
    if (!k.has_text_source) return {};
    if (k.text_source.which == TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE) return k.text_source.text;
    if (const int n = telemetry_wire::render_scalar(k.text_source, buf); n >= 0) return {buf, static_cast<size_t>(n)};
    return kJunkKeyText;
}

// What one walk (one node's children) knows about process ids.
struct ProcessIdState {
    std::string text;       // numeric text of the last "process-id" leaf
    bool met = false;       // a "process-id" leaf was handled
    bool has_saved = false; // set once a counter was created after one
    std::string saved;      // carried in the names of the later leaves
};

} // namespace name_walk

// Throws std::bad_alloc when the walk's own state cannot grow; counters set
// before stay set.
template <telemetry_tree::MessageTree Tree> class NameWalk {
    using Node = typename Tree::Node;
    using Key = name_walk::Key;
    using ProcessIdState = name_walk::ProcessIdState;

  public:
    NameWalk(korvun_ctx &ctx, const Tree &tree, std::string_view encoding_path) noexcept
        : ctx_(ctx), tree_(tree), path_(encoding_path)
    {
    }

    void run()
    {
        tree_.each_row([&](const Node &row) {
            keys_.clear();
            rebuild_prefix();
            tree_.each_child(row, [&](const Node &child) {
                const std::string_view name = Tree::name(child);
                if (name == telemetry_tree::kKeysNode) {
                    read_keys(child);
                    rebuild_prefix();
                } else if (name == telemetry_tree::kContentNode) {
                    walk(child);
                }
                return true;
            });
        });
    }

  private:
    void read_keys(const Node &keys_node)
    {
        keys_.clear();
        tree_.each_child(keys_node, [&](const Node &field) {
            const telemetry_wire::Value value = Tree::value(field);
            if (value.which != TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE) {
                previous_key_source_ = value;
                has_previous_key_source_ = true;
            }
            keys_.push_back({Tree::name(field), has_previous_key_source_, previous_key_source_});
            return true;
        });
    }

    // The part of every name of the current row that comes before the leaf.
    void rebuild_prefix() noexcept
    {
        name_.rewind({});
        name_.append(path_);
        char rendered[kScalarTextMax];
        for (const Key &k : keys_) {
            name_.append(k.name);
            name_.append(name_walk::key_text(k, rendered));
        }
        for (std::string_view c : containers_) {
            name_.append(name_walk::kContainerSeparator);
            name_.append(c);
        }
        if (containers_too_long_) name_.mark_too_long();
        prefix_ = name_.mark();
    }

    void note_container(std::string_view name)
    {
        if (containers_too_long_) return; // every later name is too long anyway
        for (std::string_view c : containers_)
            if (c == name) return;
        containers_length_ += name_walk::kContainerSeparator.size() + name.size();
        name_.rewind(prefix_);
        if (containers_length_ > FlatName::kMaxLength) {
            containers_too_long_ = true;
            name_.mark_too_long();
        } else {
            containers_.push_back(name);
            name_.append(name_walk::kContainerSeparator);
            name_.append(name);
        }
        prefix_ = name_.mark();
    }

    void walk(const Node &node)
    {
        ProcessIdState pid;
        std::string_view previous_name;
        bool first = true;
        tree_.each_child(node, [&](const Node &child) {
            const std::string_view name = Tree::name(child);
            // Of a leaf list only the first element counts.
            const bool repeats_previous = !first && name == previous_name;
            previous_name = name;
            first = false;
            if (!Tree::is_leaf(child)) {
                note_container(name);
                walk(child);
            } else if (!repeats_previous && name != name_walk::kProcessName) {
                handle_leaf(name, Tree::value(child), pid);
            }
            return true;
        });
    }

    void handle_leaf(std::string_view leaf_name, const telemetry_wire::Value &value, ProcessIdState &pid)
    {
        name_.rewind(prefix_);
        if (pid.has_saved) {
            name_.append(name_walk::kContainerSeparator);
            name_.append(telemetry_tree::kProcessId);
            name_.append(pid.saved);
        }
        name_.append(leaf_name);
        if (leaf_name == telemetry_tree::kProcessId) append_process_id(value, pid);

        if (name_.too_long())
            std::printf("WARN: flat_counter_name %.255s... ignored. longer than %zu bytes\n", name_.c_str(),
                        FlatName::kMaxLength);
        else
            set_counter(leaf_name, value, pid);

        const uint64_t counters = ctx_.counters();
        ctx_.flat_counters.get()[KORVUN_WORD_COUNTERS] = counters;
        ctx_.metadata_header().counters = counters;
    }

    // A "process-id" leaf's value ends its own name; a number also becomes
    // the walk's process-id text.
    void append_process_id(const telemetry_wire::Value &value, ProcessIdState &pid)
    {
        pid.met = true;
        switch (value.which) {
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE: name_.append(value.text); return;
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT32_VALUE:
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE:
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT32_VALUE:
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT64_VALUE:
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_DOUBLE_VALUE:
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_FLOAT_VALUE: {
            char text[kScalarTextMax];
            const int n = telemetry_wire::render_scalar(value, text);
            pid.text.assign(text, static_cast<size_t>(n));
            name_.append(pid.text);
            return;
        }
        default: return;
        }
    }

    // Sets the leaf's counter, creating it (and its metadata entry) for a
    // new name while there is room.
    void set_counter(std::string_view leaf_name, const telemetry_wire::Value &leaf_value, ProcessIdState &pid)
    {
        const char *name = name_.c_str();
        const uint64_t value = counter_value_of(telemetry_wire::as_field(leaf_value));
        if (const ht_node *known = find_key(*ctx_.names, name, name_.hash())) {
            ctx_.value_of(static_cast<uint32_t>(known->value)) = value;
            return;
        }
        const uint32_t new_index = ctx_.counters();
        if (new_index >= ctx_.capacity) {
            std::printf("WARN: flat_counter_name %s ignored. no free table space\n", name);
            return;
        }
        if (insert_key(*ctx_.names, name, name_.hash(), new_index) == InsertOutcome::out_of_memory) {
            std::printf("WARN: flat_counter_name %s ignored. out of memory\n", name);
            return;
        }
        ctx_.value_of(new_index) = value;

        CounterEntryWriter entry(ctx_.entry_of(new_index), path_);
        char rendered[kScalarTextMax];
        for (const Key &k : keys_) entry.add_pair(k.name, name_walk::key_text(k, rendered));
        if (pid.met) {
            entry.add_pair(telemetry_tree::kProcessId, pid.text);
            pid.saved = pid.text;
            pid.has_saved = true;
        }
        entry.finish(leaf_name);
    }

    korvun_ctx &ctx_;
    const Tree &tree_;
    const std::string_view path_;

    std::vector<Key> keys_;
    bool has_previous_key_source_ = false; // a key was read in this message
    telemetry_wire::Value previous_key_source_;

    std::vector<std::string_view> containers_; // in the order first met
    size_t containers_length_ = 0;             // of their "__name" parts
    bool containers_too_long_ = false;

    FlatName name_;
    FlatName::Mark prefix_;
};

// Takes one message: its collection id and times into the context, then
// the walk of its tree; marks the end of the message. What the walk had set
// when memory ran out stays.
template <telemetry_tree::MessageTree Tree> void name_message(korvun_ctx &ctx, const Tree &tree) noexcept
{
    ctx.last_collection_id = static_cast<uint32_t>(tree.message.collection_id);
    ctx.last_message_timestamp = tree.message.msg_timestamp;
    uint64_t *words = ctx.flat_counters.get();
    words[KORVUN_WORD_COLLECTION_START] = tree.message.collection_start_time;
    words[KORVUN_WORD_COLLECTION_END] = tree.message.collection_end_time;
    ctx.metadata_header().collection_end_time = tree.message.collection_end_time;
    try {
        NameWalk<Tree>(ctx, tree, tree.encoding_path()).run();
    } catch (const std::bad_alloc &) {
        // Counters already set keep their values; the blocks stay consistent.
        std::printf("WARN: out of memory. rest of message dropped\n");
    }
    ctx.metadata_header().counters_after_message = ctx.counters();
}

} // namespace korvun

#endif
