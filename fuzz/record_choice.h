// What the record-codec fuzz targets share: the first input byte picks one of
// the compiled-in record descriptors, and a refused input must leave the
// record all zero.
#ifndef IXO_FUZZ_RECORD_CHOICE_H
#define IXO_FUZZ_RECORD_CHOICE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "record_descriptors.h"

inline const qob_descriptor *chosen_descriptor(uint8_t selector)
{
    static const size_t count = [] {
        size_t n = 0;
        while (ixo_record_descriptors[n]) ++n;
        return n;
    }();
    return ixo_record_descriptors[selector % count];
}

inline bool all_zero(const std::vector<uint64_t> &record)
{
    for (uint64_t w : record)
        if (w != 0) return false;
    return true;
}

#endif
