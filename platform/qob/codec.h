/* The codec's operations on a validated schema model, behind the C skin of
 * qob_api.cpp and used as they are by the JSON form. Results are 0 or a
 * QOB_E_* code as int32_t; nothing here throws. */
#ifndef QOB_CODEC_H
#define QOB_CODEC_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../plok/plok.h"
#include "schema.h"

namespace qob {

constexpr int32_t code(uint32_t qob_error) { return static_cast<int32_t>(qob_error); }

/* A record member at a byte address; records are reached through the
 * layout's offsets, so members are read and written bytewise. */
template <typename T> T load_member(const uint8_t *at)
{
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
template <typename T> void store_member(uint8_t *at, T v) { std::memcpy(at, &v, sizeof v); }

/* Decodes an item into record (zeroed by the caller); on failure the record
 * is all zero again with nothing allocated. */
int32_t decode_record(const Schema &schema, const qob_descriptor &d, const uint8_t *item, size_t len,
                      void *record) noexcept;

/* Encodes record into a new malloc'd buffer. */
int32_t encode_record(const Schema &schema, const qob_descriptor &d, const void *record, void **buffer,
                      uint32_t *len) noexcept;

/* Frees the indirections of a record of definition def and zeroes it. Safe on
 * a record that a failed decode left half filled: arrays are allocated
 * zeroed, and a discriminator is stored only once its arm is known. */
void free_record(const Schema &schema, uint32_t def, void *record) noexcept;

} // namespace qob

#endif
