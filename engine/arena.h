/* Grow-only block allocator.
 *
 * Chunks are carved back to back from the newest block; nothing is released on
 * its own, every block goes at once in arena_destroy. A request larger than the
 * block size gets a block of its own sized to the request. Chunks are not
 * aligned: readers of arena memory must tolerate any alignment (callers that
 * need alignment round their request lengths, see the decoder's allocator).
 * Not thread-safe; an arena belongs to one owner. */
#ifndef IXO_ARENA_H
#define IXO_ARENA_H

#include "ixo/c_api.h"
#include <stdint.h>

IXO_BEGIN_DECLS

typedef struct arena_block {
    struct arena_block *next; /* the block that was head before this one */
    uint32_t used;            /* bytes of the data area handed out */
    uint32_t capacity;        /* size of the data area that follows */
} arena_block;

typedef struct arena {
    arena_block *head;   /* newest block: the only one new requests come from */
    uint32_t block_size; /* capacity of a new block when the request fits */
} arena;

/* Block size of the feature store's arena and of the per-message arena. */
#define IXO_ARENA_BLOCK_SIZE 262080u

IXO_API void arena_init(arena *a, uint32_t block_size) IXO_NOEXCEPT;
IXO_API void arena_set_blocksize(arena *a, uint32_t block_size) IXO_NOEXCEPT;
/* len bytes, or null when the system has no memory for a new block. */
IXO_API void *arena_malloc(arena *a, uint32_t len) IXO_NOEXCEPT;
IXO_API void *arena_zalloc(arena *a, uint32_t len) IXO_NOEXCEPT;
/* Copy of the NUL-terminated text with its terminator, or null. */
IXO_API char *arena_strdup(arena *a, const char *text) IXO_NOEXCEPT;
/* Releases every block; head null, block size 0 afterwards. Null does nothing. */
IXO_API void arena_destroy(arena *a) IXO_NOEXCEPT;

IXO_END_DECLS

#endif
