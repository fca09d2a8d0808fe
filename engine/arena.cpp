// Grow-only block allocator. The fast path (room in the head block) is a few
// lines; opening a block is out of line. Under AddressSanitizer the data area
// of a block stays poisoned until it is handed out, so an overrun from one
// chunk into bytes not yet handed out is still caught.
#include "arena.h"

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define IXO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IXO_ASAN 1
#endif
#endif

#ifdef IXO_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

unsigned char *block_data(arena_block *b) noexcept { return reinterpret_cast<unsigned char *>(b + 1); }

arena_block *allocate_block(uint32_t capacity) noexcept
{
    auto *b = static_cast<arena_block *>(std::malloc(sizeof(arena_block) + capacity));
    if (b) POISON(block_data(b), capacity);
    return b;
}

[[gnu::noinline]] void *open_block_and_alloc(arena *a, uint32_t len) noexcept
{
    uint32_t capacity = len > a->block_size ? len : a->block_size;
    arena_block *b = allocate_block(capacity);
    if (!b && capacity != len) {
        capacity = len;
        b = allocate_block(capacity);
    }
    if (!b) return nullptr;
    b->next = a->head;
    b->used = len;
    b->capacity = capacity;
    a->head = b;
    UNPOISON(block_data(b), len);
    return block_data(b);
}

} // namespace

extern "C" {

void arena_init(arena *a, uint32_t block_size) noexcept
{
    a->head = nullptr;
    a->block_size = block_size;
}

void arena_set_blocksize(arena *a, uint32_t block_size) noexcept { a->block_size = block_size; }

void *arena_malloc(arena *a, uint32_t len) noexcept
{
    arena_block *b = a->head;
    if (b && len <= b->capacity - b->used) {
        unsigned char *p = block_data(b) + b->used;
        b->used += len;
        UNPOISON(p, len);
        return p;
    }
    return open_block_and_alloc(a, len);
}

void *arena_zalloc(arena *a, uint32_t len) noexcept
{
    void *p = arena_malloc(a, len);
    if (p) std::memset(p, 0, len);
    return p;
}

char *arena_strdup(arena *a, const char *text) noexcept
{
    size_t n = std::strlen(text);
    if (n >= UINT32_MAX) return nullptr;
    auto *copy = static_cast<char *>(arena_malloc(a, static_cast<uint32_t>(n + 1)));
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

void arena_destroy(arena *a) noexcept
{
    if (!a) return;
    arena_block *b = a->head;
    while (b) {
        arena_block *next = b->next;
        UNPOISON(block_data(b), b->capacity);
        std::free(b);
        b = next;
    }
    a->head = nullptr;
    a->block_size = 0;
}

} // extern "C"
