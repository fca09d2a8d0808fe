// Reads VmRSS and VmHWM from /proc/self/status; resets VmHWM through
// /proc/self/clear_refs ("5" resets the peak resident set).
#include "process_memory.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>

namespace {

// Returns the number after "key:" in a line such as "VmRSS:   1234 kB", or 0 when the file cannot
// be opened or has no such line.
uint64_t status_kib(const char *key)
{
    std::FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    unsigned long long kib = 0;
    const size_t key_len = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, key_len) == 0 && line[key_len] == ':') {
            std::sscanf(line + key_len + 1, "%llu", &kib);
            break;
        }
    }
    std::fclose(f);
    return kib;
}

} // namespace

uint64_t resident_bytes() { return status_kib("VmRSS") * 1024; }
uint64_t peak_resident_bytes() { return status_kib("VmHWM") * 1024; }

bool start_peak_measurement()
{
    // Trimming comes first because the reset takes the resident set of that moment as the new
    // peak.
    malloc_trim(0);
    std::FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool written = std::fputs("5", f) >= 0;
    // The buffered text may reach the kernel only at the close, so a refusal can show up here.
    return std::fclose(f) == 0 && written;
}
