/* The one check of a buffer file's header, shared by writers and readers so
 * that both refuse exactly the same files. */
#include "layout.h"

#include <cstring>

#include "plok.h"

namespace mirtel {

int32_t check_layout(const FileHeader &header, size_t file_bytes) noexcept
{
    if (file_bytes < sizeof(FileHeader) || std::memcmp(header.magic, kMagic, sizeof kMagic) != 0)
        return static_cast<int32_t>(MIRTEL_E_DAMAGED);
    if (header.version != kFormatVersion) return static_cast<int32_t>(MIRTEL_E_VERSION);
    if (header.header_size != sizeof(FileHeader) || header.slot_size != sizeof(Slot) || header.slot_count == 0 ||
        header.slot_count > kMaxSlots || file_bytes != file_size(header.slot_count))
        return static_cast<int32_t>(MIRTEL_E_DAMAGED);
    return 0;
}

} // namespace mirtel
