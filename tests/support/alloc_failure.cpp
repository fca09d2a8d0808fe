// The --wrap allocation wrappers behind FailingAllocations. Outside the
// lifetime of a FailingAllocations they forward every call unchanged.
#include "alloc_failure.h"

#include <cstddef>

extern "C" {
// With --wrap=malloc the linker sends references to malloc to __wrap_malloc and references to
// __real_malloc to the allocator itself, so these exact names and the C linkage are required.
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t size);
void *__wrap_malloc(size_t size);
void *__wrap_calloc(size_t n, size_t size);
void *__wrap_realloc(void *p, size_t size);
}

namespace {

// Shared by every FailingAllocations object and unsynchronized, so keep one object alive at a
// time: any destructor disarms the wrappers.
bool g_armed = false;
unsigned g_first = 0; // 0: count only, fail nothing
unsigned g_count = 0; // 0: from g_first on
unsigned g_calls = 0;
unsigned g_failed = 0;

bool fail_this_call() noexcept
{
    if (!g_armed) return false;
    const unsigned n = ++g_calls;
    // With g_first 3 and g_count 2, calls 3 and 4 fail and call 5 succeeds, as 5 - 3 is not below
    // 2. Testing n >= g_first first keeps the unsigned subtraction from wrapping.
    const bool fail = g_first != 0 && n >= g_first && (g_count == 0 || n - g_first < g_count);
    g_failed += fail;
    return fail;
}

} // namespace

extern "C" {

void *__wrap_malloc(size_t size) { return fail_this_call() ? nullptr : __real_malloc(size); }
void *__wrap_calloc(size_t n, size_t size) { return fail_this_call() ? nullptr : __real_calloc(n, size); }
void *__wrap_realloc(void *p, size_t size) { return fail_this_call() ? nullptr : __real_realloc(p, size); }

} // extern "C"

namespace ixotest {

FailingAllocations::FailingAllocations(unsigned first, unsigned count) noexcept
{
    g_first = first;
    g_count = count;
    g_calls = 0;
    g_failed = 0;
    g_armed = true;
}

FailingAllocations::~FailingAllocations() { g_armed = false; }

unsigned FailingAllocations::calls() const noexcept { return g_calls; }
unsigned FailingAllocations::failed() const noexcept { return g_failed; }

} // namespace ixotest
