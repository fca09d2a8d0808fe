// Reading and writing features by index: names, values, timestamps, hashes.
//
// Names are built from a feature's record: the encoding path, the key-value
// path (entries joined by separators chosen from their roles), the leaf path
// (container names joined by "__") and the leaf. Output that does not fit the
// caller's buffer is cut at a UTF-8 character boundary and nothing is appended
// after the cut, so the result is always a prefix of the full text.
#include "accessors.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Invariants between calls: len_ never exceeds room_, and buf_[len_] is the terminator, so the
// buffer is a valid C string at any moment.
class BoundedText {
  public:
    // size must be at least 1, which the caller checks first: for 0, size - 1 would wrap to
    // 4294967295 and the terminator would land outside the buffer.
    BoundedText(char *buf, uint32_t size) noexcept : buf_(buf), room_(size - 1) { buf_[0] = '\0'; }

    void append(std::string_view piece) noexcept
    {
        if (cut_) return;
        size_t n = piece.size();
        if (n > room_ - len_) {
            // Example: with 3 bytes left and a piece of "ab" plus a three-byte character, n starts
            // at 3, piece[3] is a continuation byte, so n drops to 2 and only "ab" is kept. Three
            // steps back are enough because a UTF-8 character has at most three continuation
            // bytes.
            n = room_ - len_;
            // piece[n] is the first byte left out: never end inside a character.
            for (int back = 0; back < 3 && n > 0 && is_continuation(piece[n]); ++back) --n;
            // Stepping back can leave a few free bytes; without this latch a short later piece
            // would slip into them and the result would no longer be a prefix.
            cut_ = true;
        }
        std::memcpy(buf_ + len_, piece.data(), n);
        len_ += static_cast<uint32_t>(n);
        buf_[len_] = '\0';
    }
    int32_t length() const noexcept { return static_cast<int32_t>(len_); }

  private:
    static bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

    char *buf_;
    uint32_t room_;
    uint32_t len_ = 0;
    bool cut_ = false;
};

// A kind byte packs an entry's role and its text encoding under two separate masks, so each is
// masked out before comparing.
uint8_t role(uint8_t kind) noexcept { return kind & IXO_KIND_ROLE_MASK; }
bool has_text(uint8_t kind) noexcept { return (kind & IXO_KIND_ENCODING_MASK) == IXO_KIND_TEXT; }

// Building a string_view from a null pointer is undefined, so a missing text becomes an empty one.
std::string_view text_or_empty(const char *t) noexcept { return t ? std::string_view(t) : std::string_view(); }

// Example: key "name", value "eth0", value "up", key "id" gives "name=eth0, up id".
void append_key_value_path(BoundedText &out, const feature_path &fp) noexcept
{
    for (unsigned i = 0; i < fp.count; ++i) {
        const uint8_t kind = fp.kinds[i];
        if (role(kind) == IXO_ROLE_CONTAINER) continue;
        // The separator depends on the entry directly before by index, skipped containers
        // included: a value right after a container gets a space, not "=" or ", ".
        if (i > 0) {
            if (role(kind) != IXO_ROLE_VALUE)
                out.append(" ");
            else if (role(fp.kinds[i - 1]) == IXO_ROLE_VALUE)
                out.append(", ");
            else if (role(fp.kinds[i - 1]) == IXO_ROLE_KEY)
                out.append("=");
            else
                out.append(" ");
        }
        // An entry without text encoding still leaves its separator, but no text.
        if (has_text(kind)) out.append(text_or_empty(fp_text(&fp, i)));
    }
}

// The separator follows each container, so containers "a" and "b" with leaf "c" give "a__b__c",
// and a feature without containers gives the bare leaf.
void append_leaf_path(BoundedText &out, const feature_path &fp, const char *leaf) noexcept
{
    for (unsigned i = 0; i < fp.count; ++i) {
        const uint8_t kind = fp.kinds[i];
        if (role(kind) != IXO_ROLE_CONTAINER || !has_text(kind)) continue;
        out.append(text_or_empty(fp_text(&fp, i)));
        out.append("__");
    }
    out.append(text_or_empty(leaf));
}

bool valid_index(const ixo_ctx *ctx, int32_t index) noexcept
{
    // The sign test comes first because the cast would turn -1 into 4294967295. ctx must not be
    // null; callers test it before calling.
    return index >= 0 && static_cast<uint32_t>(index) < ctx->store->size;
}

} // namespace

extern "C" {

int32_t ixo_get_feature_string_property(ixo_ctx *ctx, uint32_t index, int32_t kind, char *buf, uint32_t size) noexcept
{
    if (!ctx || !buf || size == 0) return -1;
    // Built before the index and kind are checked, so a failure on either leaves an empty string
    // in the buffer.
    BoundedText out(buf, size);
    const fstore *s = ctx->store;
    if (index >= s->size || kind < IXO_TEXT_FLAT_NAME || kind > IXO_TEXT_LEAF) return -1;
    const feature_hkey *record = s->features[index];
    feature_path fp;
    fp_unpack_feature_path(record, &fp);
    switch (kind) {
    // Flat name layout: encoding path, key-value path in brackets, leaf path, as in
    // "path[name=eth0]a__b".
    case IXO_TEXT_FLAT_NAME:
        out.append(text_or_empty(record->encoding_path));
        out.append("[");
        append_key_value_path(out, fp);
        out.append("]");
        append_leaf_path(out, fp, record->leaf);
        break;
    case IXO_TEXT_ENCODING_PATH: out.append(text_or_empty(record->encoding_path)); break;
    case IXO_TEXT_KEY_VALUE_PATH: append_key_value_path(out, fp); break;
    case IXO_TEXT_LEAF_PATH: append_leaf_path(out, fp, record->leaf); break;
    // The range check above leaves only IXO_TEXT_LEAF to reach this branch.
    default: out.append(text_or_empty(record->leaf)); break;
    }
    return out.length();
}

int32_t ixo_get_feature_flat_name(ixo_ctx *ctx, uint32_t index, char *buf, uint32_t size) noexcept
{
    return ixo_get_feature_string_property(ctx, index, IXO_TEXT_FLAT_NAME, buf, size);
}

int ixo_get_counter(ixo_ctx *ctx, int32_t index, uint64_t *out) noexcept
{
    if (!ctx || !out || !valid_index(ctx, index)) return -1;
    *out = ctx->store->values[index];
    return 0;
}

int ixo_set_counter(ixo_ctx *ctx, int32_t index, uint64_t value, uint64_t timestamp) noexcept
{
    if (!ctx || !valid_index(ctx, index)) return -1;
    // values and timestamps run parallel, both indexed by the feature, so they are written
    // together.
    ctx->store->values[index] = value;
    ctx->store->timestamps[index] = timestamp;
    return 0;
}

uint64_t ixo_get_feature_hash(ixo_ctx *ctx, int32_t index) noexcept
{
    // 0 stands for a null context or a bad index; it is not distinguishable from a stored hash of
    // 0.
    if (!ctx || !valid_index(ctx, index)) return 0;
    return ctx->store->features[index]->full_hash;
}

uint64_t ixo_get_generation(ixo_ctx *ctx) noexcept { return ctx ? ctx->store->generation : 0; }
uint64_t *ixo_flat_counters(ixo_ctx *ctx) noexcept { return ctx ? ctx->store->values : nullptr; }
uint64_t *ixo_feature_timestamps(ixo_ctx *ctx) noexcept { return ctx ? ctx->store->timestamps : nullptr; }

uint64_t *ixo_get_flat_counters_packed(ixo_ctx *ctx) noexcept
{
    if (!ctx) return nullptr;
    const uint32_t n = ctx->store->size;
    // Widening to size_t before adding 1 keeps the count from wrapping in 32 bits. The extra word
    // holds the count: values 7 and 9 are returned as 2, 7, 9.
    auto *packed = static_cast<uint64_t *>(std::malloc((size_t{n} + 1) * sizeof(uint64_t)));
    if (!packed) return nullptr;
    packed[0] = n;
    if (n) std::memcpy(packed + 1, ctx->store->values, size_t{n} * sizeof(uint64_t));
    return packed;
}

} // extern "C"
