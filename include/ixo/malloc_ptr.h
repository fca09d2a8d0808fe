// Ownership of memory that is released with free(): what malloc, calloc and
// realloc return, and what C interfaces hand over to be freed that way.
// MallocPtr<T> owns one such block; an empty one frees nothing.
#ifndef IXO_MALLOC_PTR_H
#define IXO_MALLOC_PTR_H

#include <cstdlib>
#include <memory>

namespace ixo {

struct MallocFree {
    void operator()(void *p) const noexcept { std::free(p); }
};

template <typename T> using MallocPtr = std::unique_ptr<T, MallocFree>;

} // namespace ixo

#endif
