/* plok_strerror: success, then the platform's own texts, then the registered
 * tables, then a generic text built in a per-thread buffer so that threads
 * never share one. */
#include <cstdio>

#include "platform_texts.h"
#include "plok.h"
#include "registry.h"

const char *plok_strerror(int32_t code) noexcept
{
    auto ucode = static_cast<uint32_t>(code);
    if (ucode == 0) return "Success";
    uint32_t module = PLOK_MODULE_OF(ucode);
    uint32_t n = ucode & 0xFFFFu;
    const char *text = nullptr;
    if (module == PLOK_MODULE_PLATFORM)
        text = plok::platform_text(ucode);
    else if ((ucode & 0x80000000u) != 0)
        text = plok::registered_text(module, n);
    if (text != nullptr) return text;
    thread_local char unknown[64];
    std::snprintf(unknown, sizeof unknown, "Unknown error 0x%08x (module %u, code %u)", ucode, module, n);
    return unknown;
}
