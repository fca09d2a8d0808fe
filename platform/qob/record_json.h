/* The JSON form of records, for tools that publish and show items (quarn).
 * C++ and not part of libqob.so's C interface: tools link the static library
 * qob_static, which holds these functions with the codec.
 *
 * The form of a record of a descriptor's type is an object keyed by the
 * schema's member names, in schema order when written:
 *   D d H h C e   a JSON integer within the member's range
 *   b             true or false
 *   s             a string (no "\u0000" inside), or null for absent
 *   y             {"family": 0} or {"family": 4, "address": "10.0.0.1"} or
 *                 {"family": 6, "address": "2001:db8::1"}
 *   $N            a nested object
 *   a($N)         a list of objects
 *   kA(T)         a list of exactly k integers
 *   ?(...)        the discriminator member by its name and the chosen arm's
 *                 member by its name, side by side in the enclosing object:
 *                 {"value_type": 3, "val_u64": 12345} or
 *                 {"value_type": 5, "stringdata": {"val_str": "x"}}
 *
 * Reading is strict about what is there and lenient about what is not: an
 * unknown or repeated member, a value of the wrong kind, an integer out of
 * range, an unknown discriminator, an arm member that the discriminator does
 * not choose, or a union whose discriminator is missing refuses the document;
 * any other missing member is zero, an absent string or an empty list, which
 * is what publishing a partial record wants. A missing embedded record (a
 * member or the chosen arm) reads as {}, so a union inside it still needs its
 * discriminator: every record read can be encoded. The error names the member by its path from the record,
 * e.g. "change_list[0].data[2].value: unknown discriminator 25 of value_type";
 * a fault in the record itself names the type. Syntax errors read
 * "JSON: " and the parser's message.
 *
 * The parser is nlohmann-json (Debian nlohmann-json3-dev): a well-tried
 * strict RFC 8259 reader that checks UTF-8 and keeps 64-bit integers exact;
 * its exceptions stay inside these functions. Documents nest at most 64
 * levels deep. */
#ifndef QOB_RECORD_JSON_H
#define QOB_RECORD_JSON_H

#include <string>
#include <string_view>

#include "qob.h"

namespace qob {

/* Fills record (zeroed by the caller, of d's type) from a JSON document.
 * true on success, the record then holding indirections that
 * qob_free_indirections frees; false with error set and the record left all
 * zero with nothing allocated. */
bool record_from_json(std::string_view json, const qob_descriptor &d, void *record, std::string &error) noexcept;

/* Writes the JSON form of record into out (indent < 0: one line; otherwise
 * that many spaces per level). false with out holding the reason when the
 * record cannot be shown (a discriminator without an arm, an array count
 * without elements, an unknown address family, a bad descriptor). Bytes of a
 * string that are not UTF-8 are written as U+FFFD. */
bool record_to_json(const void *record, const qob_descriptor &d, std::string &out, int indent = -1) noexcept;

} // namespace qob

#endif
