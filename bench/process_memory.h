// Resident memory of this process, for per-feature memory figures.
//
// The peak (VmHWM) is what an operator provisions for, so growth is measured
// as peak after minus resident before. Freed heap is handed back to the system
// and the kernel's peak mark reset first, so that neither earlier allocations
// nor earlier peaks count against the code measured.
#ifndef IXO_BENCH_PROCESS_MEMORY_H
#define IXO_BENCH_PROCESS_MEMORY_H

#include <cstdint>

// Current resident set and its peak, in bytes (0 when unreadable).
uint64_t resident_bytes();
uint64_t peak_resident_bytes();

// Returns free heap to the system and resets the peak mark to the current
// resident set; false when the kernel refused the reset (the peak then still
// includes earlier allocations).
bool start_peak_measurement();

#endif
