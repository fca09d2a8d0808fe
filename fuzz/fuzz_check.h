// Invariant checks inside fuzz targets: a broken invariant must stop the run
// like a sanitizer report does, so that libFuzzer keeps the input.
#ifndef IXO_FUZZ_CHECK_H
#define IXO_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", #condition, __FILE__, __LINE__);                  \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

#endif
