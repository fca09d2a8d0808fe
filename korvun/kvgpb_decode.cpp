// korvun_kvgpb_decode: one packed telemetry.Telemetry into a context's flat
// counters.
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
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "counter_entry.h"
#include "counter_value.h"
#include "flat_name.h"
#include "telemetry.pb-c.h"
#include "telemetry_limits.h"
#include "value_text.h"

namespace korvun {

namespace {

using Field = Telemetry__TelemetryField;

constexpr std::string_view kKeysNode = "keys";
constexpr std::string_view kContentNode = "content";
constexpr std::string_view kProcessId = "process-id";
constexpr std::string_view kProcessName = "process-name";
constexpr std::string_view kContainerSeparator = "__";
constexpr std::string_view kJunkKeyText = "junk";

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

// A key of the current row: its name, and the field whose value gives its
// text (a bytes key's is the one before it; null for the empty text). Both
// point into the message, so keys cost no copies and no room per rendering.
struct Key {
    std::string_view name;
    const Field *text_source;
};

// String values as they are, numbers and bools rendered into buf, anything
// else "junk".
std::string_view key_text(const Field *source, char (&buf)[kScalarTextMax]) noexcept
{
    if (!source) return {};
    if (source->typed_value_case == TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE)
        return text_of(source->string_value);
    if (const int n = render_scalar_value(*source, buf); n >= 0) return {buf, static_cast<size_t>(n)};
    return kJunkKeyText;
}

// What one walk (one node's children) knows about process ids.
struct ProcessIdState {
    std::string text;       // numeric text of the last "process-id" leaf
    bool met = false;       // a "process-id" leaf was handled
    bool has_saved = false; // set once a counter was created after one
    std::string saved;      // carried in the names of the later leaves
};

class MessageWalk {
  public:
    MessageWalk(korvun_ctx &ctx, const Telemetry__Telemetry &message) noexcept
        : ctx_(ctx), message_(message), path_(text_of(message.encoding_path))
    {
    }

    void run()
    {
        for (size_t r = 0; r < message_.n_data_gpbkv; ++r) {
            const Field &row = *message_.data_gpbkv[r];
            keys_.clear();
            rebuild_prefix();
            for (size_t c = 0; c < row.n_fields; ++c) {
                const Field &child = *row.fields[c];
                const std::string_view name = text_of(child.name);
                if (name == kKeysNode) {
                    read_keys(child);
                    rebuild_prefix();
                } else if (name == kContentNode) {
                    walk(child);
                }
            }
        }
    }

  private:
    void read_keys(const Field &keys_node)
    {
        keys_.clear();
        for (size_t i = 0; i < keys_node.n_fields; ++i) {
            const Field &field = *keys_node.fields[i];
            if (field.typed_value_case != TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_BYTES_VALUE)
                previous_key_source_ = &field;
            keys_.push_back({text_of(field.name), previous_key_source_});
        }
    }

    // The part of every name of the current row that comes before the leaf.
    void rebuild_prefix() noexcept
    {
        name_.rewind({});
        name_.append(path_);
        char rendered[kScalarTextMax];
        for (const Key &k : keys_) {
            name_.append(k.name);
            name_.append(key_text(k.text_source, rendered));
        }
        for (std::string_view c : containers_) {
            name_.append(kContainerSeparator);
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
        containers_length_ += kContainerSeparator.size() + name.size();
        name_.rewind(prefix_);
        if (containers_length_ > FlatName::kMaxLength) {
            containers_too_long_ = true;
            name_.mark_too_long();
        } else {
            containers_.push_back(name);
            name_.append(kContainerSeparator);
            name_.append(name);
        }
        prefix_ = name_.mark();
    }

    void walk(const Field &node)
    {
        ProcessIdState pid;
        for (size_t i = 0; i < node.n_fields; ++i) {
            const Field &child = *node.fields[i];
            const std::string_view name = text_of(child.name);
            if (child.n_fields > 0) {
                note_container(name);
                walk(child);
                continue;
            }
            // Of a leaf list only the first element counts.
            if (i > 0 && name == text_of(node.fields[i - 1]->name)) continue;
            if (name == kProcessName) continue;
            handle_leaf(child, name, pid);
        }
    }

    void handle_leaf(const Field &leaf, std::string_view leaf_name, ProcessIdState &pid)
    {
        name_.rewind(prefix_);
        if (pid.has_saved) {
            name_.append(kContainerSeparator);
            name_.append(kProcessId);
            name_.append(pid.saved);
        }
        name_.append(leaf_name);
        if (leaf_name == kProcessId) append_process_id(leaf, pid);

        if (name_.too_long())
            std::printf("WARN: flat_counter_name %.255s... ignored. longer than %zu bytes\n", name_.c_str(),
                        FlatName::kMaxLength);
        else
            set_counter(leaf, leaf_name, pid);

        const uint64_t counters = ctx_.counters();
        ctx_.flat_counters.get()[KORVUN_WORD_COUNTERS] = counters;
        ctx_.metadata_header().counters = counters;
    }

    // A "process-id" leaf's value ends its own name; a number also becomes
    // the walk's process-id text.
    void append_process_id(const Field &leaf, ProcessIdState &pid)
    {
        pid.met = true;
        switch (leaf.typed_value_case) {
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_STRING_VALUE:
            name_.append(text_of(leaf.string_value));
            return;
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT32_VALUE:
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_UINT64_VALUE:
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT32_VALUE:
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_SINT64_VALUE:
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_DOUBLE_VALUE:
        case TELEMETRY__TELEMETRY_FIELD__TYPED_VALUE_FLOAT_VALUE: {
            char text[kScalarTextMax];
            const int n = render_scalar_value(leaf, text);
            pid.text.assign(text, static_cast<size_t>(n));
            name_.append(pid.text);
            return;
        }
        default:
            return;
        }
    }

    // Sets the leaf's counter, creating it (and its metadata entry) for a
    // new name while there is room.
    void set_counter(const Field &leaf, std::string_view leaf_name, ProcessIdState &pid)
    {
        const char *name = name_.c_str();
        if (const ht_node *known = find_key(*ctx_.names, name, name_.hash())) {
            ctx_.value_of(static_cast<uint32_t>(known->value)) = counter_value_of(leaf);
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
        ctx_.value_of(new_index) = counter_value_of(leaf);

        CounterEntryWriter entry(ctx_.entry_of(new_index), path_);
        char rendered[kScalarTextMax];
        for (const Key &k : keys_) entry.add_pair(k.name, key_text(k.text_source, rendered));
        if (pid.met) {
            entry.add_pair(kProcessId, pid.text);
            pid.saved = pid.text;
            pid.has_saved = true;
        }
        entry.finish(leaf_name);
    }

    korvun_ctx &ctx_;
    const Telemetry__Telemetry &message_;
    const std::string_view path_;

    std::vector<Key> keys_;
    const Field *previous_key_source_ = nullptr; // text source of the last key read in this message

    std::vector<std::string_view> containers_; // in the order first met
    size_t containers_length_ = 0;             // of their "__name" parts
    bool containers_too_long_ = false;

    FlatName name_;
    FlatName::Mark prefix_;
};

void record_message_times(korvun_ctx &ctx, const Telemetry__Telemetry &message) noexcept
{
    ctx.last_collection_id = static_cast<uint32_t>(message.collection_id);
    ctx.last_message_timestamp = message.msg_timestamp;
    uint64_t *words = ctx.flat_counters.get();
    words[KORVUN_WORD_COLLECTION_START] = message.collection_start_time;
    words[KORVUN_WORD_COLLECTION_END] = message.collection_end_time;
    ctx.metadata_header().collection_end_time = message.collection_end_time;
}

} // namespace

} // namespace korvun

extern "C" void korvun_kvgpb_decode(korvun_ctx *ctx, int32_t length, const uint8_t *bytes) noexcept
{
    if (!ctx) return;
    const korvun::MessagePtr message = korvun::unpack(length, bytes);
    if (!message) {
        std::printf("telemetry unpack gives NULL pointer \n");
        return;
    }
    korvun::record_message_times(*ctx, *message);
    try {
        korvun::MessageWalk(*ctx, *message).run();
    } catch (const std::bad_alloc &) {
        // Counters already set keep their values; the blocks stay consistent.
        std::printf("WARN: out of memory. rest of message dropped\n");
    }
    ctx->metadata_header().counters_after_message = ctx->counters();
}
