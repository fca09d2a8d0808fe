/* qob: the record codec. Turns encoded system-database items into in-memory
 * records under a schema, and records into items.
 *
 * Schema texts. A text is one or more definitions "$N=body;", the first the
 * type itself, the others the types it uses. Body elements, each one field:
 *   D d   unsigned / signed 32-bit        H h   unsigned / signed 64-bit
 *   C     unsigned 8-bit state or flag    b     boolean (1 byte, 0 or 1)
 *   s     char *, NUL-terminated, null when absent
 *   e     32-bit enumeration; named form [enum-name]e
 *   y     address: qob_address below
 *   $N    a record of type N in place
 *   a($N) 32-bit count, then a pointer to an array of count type-N records
 *   kA(T) k members of type T in place (4A(D): uint32_t[4])
 *   ?(disc,v:T,...) 32-bit discriminator, then a union of the arms; arm v
 *         holds type T (a primitive or $N); named form ?(<disc-name>,...)
 * The named form writes each field as {name}T; the compact form drops every
 * {name}, [enum-name] and <disc-name> and puts "." after each $N that is not
 * the start of a definition ("$4={value}$3{timestamp}H;" is "$4=$3.H;").
 *
 * Layout tables come from the C structs (offsetof, sizeof). The offset list
 * of a type holds one 64-bit offset per record member in schema order: one
 * for most fields, two for a($N) (the count, then the pointer) and two for
 * ?(...) (the discriminator, then the union). Every type the text uses has a
 * sub-type entry.
 *
 * Items. The encoding is the codec's own, little-endian: a header (magic
 * "QOB", format version byte, the type name and the major and minor version
 * of the writer's descriptor), then the fields in schema order. Decoding
 * checks every length, count, discriminator and string against the item and
 * the schema: a bad item gives a QOB_E_* code (plok.h) and leaves the record
 * all zero, with nothing allocated. An item whose major version differs from
 * the descriptor's is refused; a different minor version is read.
 *
 * Ownership: decoding allocates the strings and arrays inside the record (its
 * indirections) with malloc; qob_free_indirections frees them and zeroes the
 * record; the record itself stays the caller's. Encoded buffers are malloc'd
 * and the caller's to free. All functions are thread-safe; descriptors are
 * read-only. A descriptor is checked and parsed on first use and the result
 * kept for the life of the process under its address and field values, so a
 * descriptor (and its layout) must not change while it is in use; one that
 * does not agree with itself gives QOB_E_BAD_SCHEMA on every use (and
 * qob_free_indirections does nothing with it).
 *
 * The exact item format is in item_format.h; the JSON form of records, for
 * tools, in record_json.h (C++, in the static library only). */
#ifndef QOB_H
#define QOB_H

#include <stdint.h>

#include "ixo/c_api.h"

IXO_BEGIN_DECLS

/* The record member of a `y` field. */
typedef struct qob_address {
    uint32_t family; /* 0 none, 4 IPv4 (first 4 bytes), 6 IPv6 (16 bytes) */
    uint8_t bytes[16];
} qob_address;

typedef struct qob_layout_sub {
    uint32_t type; /* type number N */
    uint64_t size; /* sizeof the type's record */
    uint32_t n_offsets;
    const uint64_t *offsets; /* one per record member, in schema order */
} qob_layout_sub;

typedef struct qob_layout {
    uint32_t n_subtypes;
    uint64_t size; /* sizeof the record */
    uint32_t n_offsets;
    const uint64_t *offsets;
    const qob_layout_sub *subtypes; /* n_subtypes entries */
} qob_layout;

typedef struct qob_descriptor {
    uint64_t format;       /* 1: the layout of this record */
    const char *name;      /* the type's name */
    uint32_t major, minor; /* the type's version */
    const char *library;   /* registration name of the schema library */
    const qob_layout *layout;
    const char *named_text;
    const char *compact_text;
} qob_descriptor;

/* An annotation table entry of a schema library. */
typedef struct qob_annotation {
    uint64_t hash; /* qob_key_hash of key */
    const char *key;
    const char *text;
} qob_annotation;

/* Decodes len bytes of buffer into record (zeroed by the caller). 0, or a
 * QOB_E_* code with the record left zero. */
IXO_API int32_t qob_decode(const void *buffer, uint32_t len, void *record,
                           const qob_descriptor *descriptor) IXO_NOEXCEPT;

/* Frees the strings and arrays inside record and zeroes it. */
IXO_API void qob_free_indirections(void *record, const qob_descriptor *descriptor) IXO_NOEXCEPT;

/* Encodes record into a new malloc'd buffer (*buffer, *len). 0, or a QOB_E_*
 * code with *buffer null: a discriminator without an arm, a string that is
 * not valid for its field, a count above the format's limits. */
IXO_API int32_t qob_encode(const void *record, const qob_descriptor *descriptor, void **buffer,
                           uint32_t *len) IXO_NOEXCEPT;

/* The compact form of a named schema text, written into out (out_size bytes
 * with the NUL). The length of the compact text, or -1 when the named text is
 * malformed or out is too small (out then holds ""). */
IXO_API int32_t qob_compact_text(const char *named, char *out, uint32_t out_size) IXO_NOEXCEPT;

/* h = h * 33 + byte over the key's bytes, from 0, modulo 2^32. */
IXO_API uint32_t qob_key_hash(const char *key) IXO_NOEXCEPT;

/* Annotation lookup: the text of the entry whose hash and key match key among
 * count entries of table, or null. When found and length is not null,
 * *length receives the text's length. reserved1 and reserved2 are passed
 * through by the schema libraries' fetch functions and must be null. */
IXO_API const char *qob_fetch_string(const char *key, const qob_annotation *table, uint32_t count, uint32_t *length,
                                     void *reserved1, void *reserved2) IXO_NOEXCEPT;

/* The fetch functions that schema libraries export have this shape; they
 * pass key, length and the reserved arguments through with their own table. */
typedef const char *(*qob_fetch_fn)(const char *key, const void *unused_table, uint32_t unused_count, uint32_t *length,
                                    void *reserved1, void *reserved2);

IXO_END_DECLS

#endif
