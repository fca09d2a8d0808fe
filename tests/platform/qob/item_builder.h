// Writes items byte by byte, independently of qob_encode, so that tests can
// state the item format and build items the encoder would never make.
#ifndef QOB_TEST_ITEM_BUILDER_H
#define QOB_TEST_ITEM_BUILDER_H

#include <cstdint>
#include <string_view>
#include <vector>

class ItemBuilder {
  public:
    // "QOB", format 1, u16 name length, name, u32 major, u32 minor.
    ItemBuilder &header(std::string_view type, uint32_t major, uint32_t minor, std::string_view magic = "QOB",
                        uint8_t format = 1)
    {
        raw(magic).u8(format).number(type.size(), 2).raw(type);
        return u32(major).u32(minor);
    }
    ItemBuilder &u8(uint8_t v) { return number(v, 1); }
    ItemBuilder &u32(uint32_t v) { return number(v, 4); }
    ItemBuilder &u64(uint64_t v) { return number(v, 8); }
    ItemBuilder &str(std::string_view s) { return u32(static_cast<uint32_t>(s.size())).raw(s); }
    ItemBuilder &absent() { return u32(0xFFFFFFFFu); }
    ItemBuilder &raw(std::string_view s)
    {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    ItemBuilder &number(uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i, v >>= 8) bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }

    std::vector<uint8_t> bytes;
};

#endif
