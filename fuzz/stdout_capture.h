// What a call printed on standard output, for targets that compare printed
// lines: standard output is swapped for a memory stream around the call, so
// nothing reaches the terminal.
#ifndef IXO_FUZZ_STDOUT_CAPTURE_H
#define IXO_FUZZ_STDOUT_CAPTURE_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"

template <typename Fn> std::string printed(Fn &&fn)
{
    char *text = nullptr;
    size_t length = 0;
    FILE *memory = open_memstream(&text, &length);
    FUZZ_CHECK(memory != nullptr);
    FILE *const saved = stdout;
    stdout = memory;
    fn();
    stdout = saved;
    FUZZ_CHECK(std::fclose(memory) == 0);
    std::string out(text, length);
    std::free(text);
    return out;
}

#endif
