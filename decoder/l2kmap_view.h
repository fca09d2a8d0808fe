// Leaf-to-key lookups by text view, for the wire walk, whose names are views
// into the message bytes with no NUL after them (internal: not exported).
// Same answers as the exported lookups give for the same text as a C string.
#ifndef IXO_L2KMAP_VIEW_H
#define IXO_L2KMAP_VIEW_H

#include <string_view>

#include "decoder/l2kmap.h"

namespace ixo_l2kmap {

bool leaf_is_mapped(const L2KMap_EncPathCxt *cxt, std::string_view name) noexcept;

} // namespace ixo_l2kmap

#endif
