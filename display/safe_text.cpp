// Escaped outside text, inline when it is short.
#include "safe_text.h"

#include <cstdlib>

#include "platform/cext/cext.h"

namespace ixo_display {

SafeText::SafeText(const char *text) noexcept
{
    if (!text) return;
    text_ = inline_;
    const size_t length = cext_escape_controls(inline_, sizeof inline_, text);
    if (length < sizeof inline_) return;
    heap_ = static_cast<char *>(std::malloc(length + 1));
    if (!heap_) return; // the inline text, cut at a whole escape or character
    cext_escape_controls(heap_, length + 1, text);
    text_ = heap_;
}

SafeText::~SafeText() { std::free(heap_); }

} // namespace ixo_display
