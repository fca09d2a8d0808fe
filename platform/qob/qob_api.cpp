/* The exported C interface of the codec: argument checks and the boundary
 * that no exception crosses, over the schema model and the codec of
 * codec.h. */
#include <cstring>
#include <new>
#include <string>

#include "codec.h"
#include "compact_text.h"
#include "key_hash.h"

// Checks arguments, finds the parsed schema of a descriptor and passes the work to the codec,
// turning failures into return values. Decoding, encoding and freeing go through schema_of, and a
// null schema ends them before the record is touched. Compacting a text and looking up an
// annotation need no descriptor; the lookup hashes with the same key_hash that qob_key_hash
// exposes.
int32_t qob_decode(const void *buffer, uint32_t len, void *record, const qob_descriptor *descriptor) noexcept
{
    if (!buffer || !record || !descriptor) return qob::code(QOB_E_INVALID);
    const qob::Schema *schema = qob::schema_of(descriptor);
    if (!schema) return qob::code(QOB_E_BAD_SCHEMA);
    return qob::decode_record(*schema, *descriptor, static_cast<const uint8_t *>(buffer), len, record);
}

void qob_free_indirections(void *record, const qob_descriptor *descriptor) noexcept
{
    if (!record) return;
    if (const qob::Schema *schema = qob::schema_of(descriptor)) qob::free_record(*schema, 0, record);
}

int32_t qob_encode(const void *record, const qob_descriptor *descriptor, void **buffer, uint32_t *len) noexcept
{
    if (!buffer || !len) return qob::code(QOB_E_INVALID);
    *buffer = nullptr;
    *len = 0;
    // Tested after the outputs are cleared, so this refusal still hands back a null buffer and
    // length 0.
    if (!record || !descriptor) return qob::code(QOB_E_INVALID);
    const qob::Schema *schema = qob::schema_of(descriptor);
    if (!schema) return qob::code(QOB_E_BAD_SCHEMA);
    return qob::encode_record(*schema, *descriptor, record, buffer, len);
}

int32_t qob_compact_text(const char *named, char *out, uint32_t out_size) noexcept
{
    if (!out) return -1;
    if (out_size > 0) out[0] = '\0';
    if (!named) return -1;
    try {
        // Parsed only to validate: the schema is dropped, and derive_compact works from the text
        // itself.
        qob::Schema checked;
        if (!qob::parse_named(named, checked)) return -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return qob::derive_compact(named, out, out_size);
}

uint32_t qob_key_hash(const char *key) noexcept { return key ? qob::key_hash(key) : 0; }

const char *qob_fetch_string(const char *key, const qob_annotation *table, uint32_t count, uint32_t *length, void *,
                             void *) noexcept
{
    if (!key || !table) return nullptr;
    const uint32_t h = qob::key_hash(key);
    for (uint32_t i = 0; i < count; ++i) {
        const qob_annotation &entry = table[i];
        // The hash is only a filter, since keys can collide: "aB" and "b!" both give 3267. strcmp
        // decides, and the first full match wins.
        if (entry.hash != h || !entry.key || !entry.text || std::strcmp(entry.key, key) != 0) continue;
        if (length) *length = static_cast<uint32_t>(std::strlen(entry.text));
        return entry.text;
    }
    return nullptr;
}
