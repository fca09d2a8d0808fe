/* mirtel: named trace buffers. A process records what it does as trace
 * records in bounded buffers; operators read them back through decode
 * callbacks that turn each record into text.
 *
 * A buffer is a ring of fixed-size slots in a memory-mapped file under the
 * folder MIRTEL_DIR (a setting of this layer alone; default
 * $XDG_STATE_HOME/mirtel, else $HOME/.local/state/mirtel). It keeps the newest
 * records. Several processes may write one buffer while others read it: a
 * reader never shows a torn record, and a writer that dies mid-record leaves
 * at worst that one record unreadable. Buffer names are one or more
 * components of [A-Za-z0-9_-] (plus '.' not at the start) separated by '/';
 * nothing outside the folder is ever opened.
 *
 * A record, as a decode callback receives it, is MIRTEL_RECORD_WORDS 64-bit
 * words: word 0 the time of writing in milliseconds since the epoch, word 1
 * the writer's sequence number in the buffer, word 2 the trace-point
 * identifier, word 3 the writer's process id, words 4 to 7 arguments 0 to 3.
 * An integer argument is a whole word; a string argument (bit i of the
 * identifier's bits 40 to 47 marks argument i as a string) is a pointer to
 * its NUL-terminated text, valid during the callback.
 *
 * Results are 0 or a platform error code (plok.h, MIRTEL_E_*). A writer
 * handle is used by one thread at a time; separate handles may be used
 * concurrently. */
#ifndef MIRTEL_H
#define MIRTEL_H

#include <stdint.h>

#include "ixo/c_api.h"

IXO_BEGIN_DECLS

#define MIRTEL_RECORD_WORDS 8
#define MIRTEL_MAX_ARGS 4
#define MIRTEL_MAX_STRING 200 /* bytes of all string arguments of a record, NULs included; longer ones are cut */

/* Identifier fields. */
#define MIRTEL_ID_ARG_COUNT(id) ((unsigned)(((uint64_t)(id) >> 32) & 0xFFu))
#define MIRTEL_ID_STRING_MASK(id) ((unsigned)(((uint64_t)(id) >> 40) & 0xFFu))

/* Writes the text of a record into out (at most out_size bytes with the NUL)
 * and returns 0, or returns -1 when it does not know the record. */
typedef int (*mirtel_decode_fn)(const uint64_t *record, void *unused, char *out, int32_t out_size);

typedef struct mirtel_buffer mirtel_buffer;

/* Opens (creating when missing) the buffer name for writing. Every block of
 * the buffer's file is reserved here, so that a full disk is
 * MIRTEL_E_NO_SPACE now rather than a fault at a later write. */
IXO_API int32_t mirtel_open(const char *name, mirtel_buffer **out) IXO_NOEXCEPT;

/* Writes one record: the identifier and its arguments (MIRTEL_ID_ARG_COUNT(id)
 * of them, at most 4); args[i] is a const char * cast to uint64_t when the
 * identifier marks argument i as a string. */
IXO_API int32_t mirtel_write(mirtel_buffer *buffer, uint64_t id, const uint64_t *args) IXO_NOEXCEPT;

IXO_API void mirtel_close(mirtel_buffer *buffer) IXO_NOEXCEPT;

/* The trace library's own option letters (getopt form) that a command adds
 * in front of its own, or null when it has none. Here "L:": -L N shows only
 * the newest N records of each buffer. The text is static. */
IXO_API const char *mirtel_options(int argc, char **argv) IXO_NOEXCEPT;

/* Shows each listed buffer (names, null-terminated list), oldest record
 * first: each record the callback decodes is printed on standard output
 * with its time and buffer; a record it refuses is reported, not dropped
 * silently. argv is parsed again for the library's own options, the
 * command's own letters (command_options) being passed over. flags must be
 * 0. 0, or a platform error code whose plok_strerror text was written to
 * standard error (an unreadable buffer, a damaged file).
 *
 * The callback gets an output of 1024 bytes. Lines on standard output, the
 * time text being the operator commands' one (local time
 * "%a %Y-%m-%d %H:%M:%S:%03d", or "N.A"):
 *   "<time text> <buffer>: <decoded text>"
 *   "<time text> <buffer>: unknown trace point 0x<identifier, lower-case hex>"
 *   "<buffer>: <n> unreadable records skipped"   (after the buffer's records,
 *       only when records being written, torn or damaged were met)
 * A buffer with no file yet shows nothing and is no error. A buffer that
 * cannot be shown writes "mirtel: <buffer>: <plok_strerror text>" on
 * standard error; the other buffers are still shown and the first such code
 * is returned. The caller's getopt state (optind, opterr, optopt, optarg) is
 * left as it was. */
IXO_API int32_t mirtel_show(int argc, char **argv, const char *command_options, uint32_t flags, mirtel_decode_fn decode,
                            const char *const *buffers) IXO_NOEXCEPT;

IXO_END_DECLS

#endif
