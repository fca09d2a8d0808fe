/* libkorvun: key-value telemetry.Telemetry messages in, a fixed-capacity table
 * of flat unsigned 64-bit counters out, read by the caller in place.
 *
 * Every leaf under a row's "content" node is one counter, named by a flat text
 * made of the encoding path, the row's keys and container names. A name keeps
 * its counter index (the order in which names first appeared) for the life of
 * the context; later messages with the same name overwrite its value. Both
 * blocks are sized once, at creation, and never move, so the pointers the
 * getters return stay valid until korvun_delete_ctx.
 *
 * Diagnostics are single lines on standard output; nothing else is reported.
 * No threads, no locks: calls on one context must not overlap, and the blocks
 * must not be read while a decode on the same context runs. Different
 * contexts are independent. The library also exports the recorded-stream
 * tools (tap_stream.h), the field printer (field_printer.h) and the
 * telemetry bindings (telemetry.pb-c.h). */
#ifndef KORVUN_H
#define KORVUN_H

#include <stdbool.h>
#include <stdint.h>

#include "ixo/c_api.h"
#include "telemetry/field_printer.h"
#include "telemetry/tap_stream.h"

IXO_BEGIN_DECLS

/* ---- flat_counters: capacity + 6 words, host order ---- */
enum {
    KORVUN_WORD_COLLECTION_START = 3, /* collection_start_time of the last message */
    KORVUN_WORD_COLLECTION_END = 4,   /* collection_end_time of the last message */
    KORVUN_WORD_COUNTERS = 5,         /* number of counters, updated after every leaf */
    KORVUN_FIRST_VALUE_WORD = 6       /* word 6 + i holds counter i; words 0..2 stay 0 */
};

/* Value of a leaf that is not a number (string, bool, bytes, no value, NaN). */
#define KORVUN_NOT_A_NUMBER 22222222u

/* ---- counters_metadata: a header, then one entry per counter, host order ---- */
#define KORVUN_PATH_SIZE 256
#define KORVUN_MAX_TAGS 10
#define KORVUN_TAG_SIZE 64

typedef struct korvun_metadata_header {
    uint8_t zero[24];
    uint64_t collection_end_time;    /* of the last message (offset 24) */
    uint64_t counters_after_message; /* number of counters at the end of the last message (32) */
    uint64_t counters;               /* number of counters, updated after every leaf (40) */
} korvun_metadata_header;

/* Entry of counter i, at byte 48 + 928 * i. Written once, when the counter is
 * created. Tags in slot order: for each key of the row its name then its
 * text; "process-id" and the process-id text when that rule applied; the
 * leaf's name last. A tag of 64 bytes or more fills its slot without a NUL.
 * At most nine slots go to pairs (whole pairs, in that order) so that the
 * leaf's name always ends the list; the counter's name keeps every pair. */
typedef struct korvun_counter_entry {
    uint8_t zero[24];
    char encoding_path[KORVUN_PATH_SIZE];        /* cut to 255 bytes, always NUL-terminated (24) */
    uint64_t n_tags;                             /* 1 to 10 (280) */
    char tags[KORVUN_MAX_TAGS][KORVUN_TAG_SIZE]; /* (288) */
} korvun_counter_entry;

typedef struct korvun_ctx korvun_ctx;

/* A context for at most capacity counters, both blocks zeroed, no names.
 * Null when capacity is 0 or above 2147483647, or when memory runs out. */
IXO_API korvun_ctx *korvun_create_memory_ctx(uint32_t capacity) IXO_NOEXCEPT;
/* Releases the context, both blocks and every name it holds; null does nothing. */
IXO_API void korvun_delete_ctx(korvun_ctx *ctx) IXO_NOEXCEPT;

/* Decodes one packed telemetry.Telemetry into the context. Bytes that do not
 * unpack (including a negative length, null bytes with a positive length and
 * messages nested too deeply to unpack safely) print
 * "telemetry unpack gives NULL pointer " and leave the context unchanged.
 * A new name while capacity names exist prints
 * "WARN: flat_counter_name <name> ignored. no free table space"; a name of
 * 4096 bytes or more is refused rather than cut (a cut could merge two
 * counters), with a warning that shows its first 255 bytes; a name whose
 * entry cannot be allocated is dropped with an "out of memory" warning.
 * Each leaf is refused alone; the rest of the message goes on. Null ctx:
 * nothing. */
IXO_API void korvun_kvgpb_decode(korvun_ctx *ctx, int32_t length, const uint8_t *bytes) IXO_NOEXCEPT;

/* Getters; null (or 0) for a null ctx. */
IXO_API uint64_t *korvun_get_flat_counters(korvun_ctx *ctx) IXO_NOEXCEPT;
/* A korvun_metadata_header followed by capacity korvun_counter_entry. */
IXO_API void *korvun_get_counters_metadata(korvun_ctx *ctx) IXO_NOEXCEPT;
/* Low 32 bits of collection_id of the last decoded message. */
IXO_API uint32_t korvun_last_collection_id(const korvun_ctx *ctx) IXO_NOEXCEPT;
IXO_API uint64_t korvun_last_message_timestamp(const korvun_ctx *ctx) IXO_NOEXCEPT;

/* ---- ht_table: fixed-size text-to-u64 table with separate chaining ----
 * Never grows, never removes, never replaces a value. Once size / capacity
 * reaches 0.75, every ht_insert prints "need to rehash!" and carries on.
 * A table made with ht_create is never released (there is no such call);
 * the tables a context owns are released with it. One thread at a time. */
typedef struct ht_table ht_table;

/* A table of capacity empty buckets; null for 0, above 2147483647, or when
 * memory runs out. */
IXO_API ht_table *ht_create(uint32_t capacity) IXO_NOEXCEPT;
/* true: key already present, nothing changed. false: a copy of key was added
 * with value -- or could not be (null table or key, memory exhausted), in
 * which case ht_size is unchanged. */
IXO_API bool ht_insert(ht_table *table, const char *key, uint64_t value) IXO_NOEXCEPT;
/* true and *value set when key is present; false and *value untouched otherwise. */
IXO_API bool ht_key_to_value(const ht_table *table, const char *key, uint64_t *value) IXO_NOEXCEPT;
/* Number of entries; 0 for null. */
IXO_API int32_t ht_size(const ht_table *table) IXO_NOEXCEPT;

IXO_END_DECLS

#endif
