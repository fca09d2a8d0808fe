// A zeroed record of the codec, freed with its indirections when it goes out
// of scope: the commands' only way to hold a decoded item.
#ifndef IXO_COMMANDS_DECODED_RECORD_H
#define IXO_COMMANDS_DECODED_RECORD_H

#include <cstdint>
#include <cstdlib>

#include "platform/qob/qob.h"

namespace ixo_commands {

template <typename Record> class DecodedRecord {
  public:
    explicit DecodedRecord(const qob_descriptor &descriptor) noexcept
        : descriptor_(descriptor), record_(static_cast<Record *>(std::calloc(1, sizeof(Record))))
    {
    }
    ~DecodedRecord()
    {
        if (!record_) return;
        qob_free_indirections(record_, &descriptor_);
        std::free(record_);
    }
    DecodedRecord(const DecodedRecord &) = delete;
    DecodedRecord &operator=(const DecodedRecord &) = delete;

    bool allocated() const noexcept { return record_ != nullptr; }
    int32_t decode(const void *buf, uint32_t len) noexcept { return qob_decode(buf, len, record_, &descriptor_); }
    Record &operator*() const noexcept { return *record_; }
    Record *operator->() const noexcept { return record_; }

  private:
    const qob_descriptor &descriptor_;
    Record *record_;
};

} // namespace ixo_commands

#endif
