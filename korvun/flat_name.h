// A flat counter name under construction, in one fixed 4096-byte buffer.
//
// A name that would not fit is marked too long instead of being cut: a cut
// name can equal the name of another counter and silently merge the two.
// Marks let the decoder keep the part shared by every leaf of a row (path,
// keys, containers) and rewrite only what follows it, leaf by leaf. The
// name's djb2 hash (the name table's bucket rule) grows with it, so a lookup
// does not hash that shared part again for every leaf.
#ifndef KORVUN_FLAT_NAME_H
#define KORVUN_FLAT_NAME_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ixo/djb2.h"

namespace korvun {

class FlatName {
  public:
    static constexpr std::size_t kMaxLength = 4095; // and the NUL

    struct Mark {
        std::size_t length = 0;
        bool too_long = false;
        uint64_t hash = IXO_DJB2_SEED;
    };

    // Past the limit, keeps what fits (for the warning) and marks the name.
    void append(std::string_view text) noexcept
    {
        const std::size_t room = kMaxLength - length_;
        if (text.size() > room) {
            too_long_ = true;
            text = text.substr(0, room);
        }
        char *out = buf_.data() + length_;
        uint64_t h = hash_;
        for (char c : text) {
            *out++ = c;
            h = djb2_step(h, c);
        }
        hash_ = h;
        length_ += text.size();
    }
    void mark_too_long() noexcept { too_long_ = true; }

    Mark mark() const noexcept { return {length_, too_long_, hash_}; }
    void rewind(Mark m) noexcept
    {
        length_ = m.length;
        too_long_ = m.too_long;
        hash_ = m.hash;
    }

    bool too_long() const noexcept { return too_long_; }
    // djb2 of the whole name, as the name table computes it.
    uint64_t hash() const noexcept { return hash_; }
    // The name; when too long, its first kMaxLength bytes.
    const char *c_str() noexcept
    {
        buf_[length_] = '\0';
        return buf_.data();
    }

  private:
    std::array<char, kMaxLength + 1> buf_;
    std::size_t length_ = 0;
    bool too_long_ = false;
    uint64_t hash_ = IXO_DJB2_SEED;
};

} // namespace korvun

#endif
