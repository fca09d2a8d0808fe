/* ixo_records: the compiled-in record types (record_descriptors.h) in their
 * JSON form and as encoded system-database items, behind a C interface, so
 * that programs in any language (the Python bindings among them) read and
 * write records by the very rules of the quarn tool: both call the JSON
 * functions of platform/qob/record_json.h, which this library holds.
 *
 * A record type is given by its name, one of the names the quarn tool
 * accepts ("ixo_event_def", "ixo_statistics", ...). Results are 0 or a
 * platform error code (plok.h) returned as a signed 32-bit value:
 *   QOB_E_INVALID   a null argument, an unknown type name, an indent out of
 *                   range
 *   QOB_E_BAD_JSON  a JSON document that is malformed or does not fit the
 *                   type (encode only)
 *   other QOB_E_*   what the codec says of an item (decode) or a record
 *                   (encode)
 * With a failure comes a text in the caller's error buffer (error_size bytes
 * with the NUL, cut at a UTF-8 character boundary when longer; none when
 * error is null or error_size 0). A refused document's text is the one the
 * quarn tool prints: "<member path>: <what>", the member path being the
 * type's name when the fault is the record itself and "JSON" when the
 * document is malformed, e.g.
 *   "change_list[0].data[2].value: unknown discriminator 25 of value_type".
 * Every other text is "<type>: <what>", or "null argument".
 *
 * Buffers handed out are malloc'd; the caller frees them with
 * ixo_records_free. On failure every output is null or 0. Thread-safe; no
 * function keeps state between calls other than the codec's parsed schemas. */
#ifndef IXO_RECORDS_H
#define IXO_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "ixo/c_api.h"

IXO_BEGIN_DECLS

/* The longest JSON document encode reads; a longer one is QOB_E_BAD_JSON. */
#define IXO_RECORDS_MAX_JSON ((size_t)256u << 20)
/* Indented output: at most this many spaces per level. */
#define IXO_RECORDS_MAX_INDENT 16
/* An error buffer of this size holds every text but the longest parser
 * messages, which are cut. */
#define IXO_RECORDS_ERROR_SIZE 512u

/* The number of record types, and the name of type index (0 to count - 1;
 * null past the end). Names are static. */
IXO_API uint32_t ixo_records_type_count(void) IXO_NOEXCEPT;
IXO_API const char *ixo_records_type_name(uint32_t index) IXO_NOEXCEPT;

/* Reads json_len bytes of json (no NUL needed; json may be null when
 * json_len is 0) as the JSON form of a record of type, and encodes it: on
 * success *item holds *item_len bytes of the encoded item. JSON text holds
 * no NUL byte: one inside the length is refused, not taken for the end. */
IXO_API int32_t ixo_records_encode(const char *type, const char *json, size_t json_len, void **item, uint32_t *item_len,
                                   char *error, uint32_t error_size) IXO_NOEXCEPT;

/* Decodes item_len bytes of item (null allowed when item_len is 0) as a
 * record of type and writes its JSON form: one line when indent is negative,
 * else indent spaces per level (at most IXO_RECORDS_MAX_INDENT). On success
 * *json is a NUL-terminated text of *json_len bytes (json_len may be null). */
IXO_API int32_t ixo_records_decode(const char *type, const void *item, uint32_t item_len, int32_t indent, char **json,
                                   size_t *json_len, char *error, uint32_t error_size) IXO_NOEXCEPT;

/* Frees a buffer that encode or decode handed out; null is accepted. */
IXO_API void ixo_records_free(void *buffer) IXO_NOEXCEPT;

IXO_END_DECLS

#endif
