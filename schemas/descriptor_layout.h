/* Helpers for writing compiled-in descriptors: a layout sub-type entry from
 * a struct's offset list, and the descriptor itself, its compact text derived
 * at compile time from the named text (compact_text.h). Used only by the
 * descriptor sources of this folder. */
#ifndef IXO_DESCRIPTOR_LAYOUT_H
#define IXO_DESCRIPTOR_LAYOUT_H

#include <cstddef>
#include <iterator>

#include "platform/qob/compact_text.h"
#include "platform/qob/qob.h"

/* The sub-type entry of type number n, record struct T with offsets T_offsets. */
#define IXO_LAYOUT_SUB(n, T)                                                                                           \
    qob_layout_sub { n, sizeof(T), std::size(T##_offsets), T##_offsets }

/* The layout of struct T with the sub-type entries subs (an array, or null
 * with n_subs 0). */
#define IXO_LAYOUT(T, subs, n_subs)                                                                                    \
    qob_layout { n_subs, sizeof(T), std::size(T##_offsets), T##_offsets, subs }

#endif
