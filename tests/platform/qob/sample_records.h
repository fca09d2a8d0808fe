// Sample records of the sixteen compiled-in types, rich enough to reach
// every member: all twenty arms of counter_val_type, IPv4 and IPv6 prefixes,
// empty and absent strings, empty and nested arrays, extreme integers. Their
// strings and arrays are static; they are sources to encode, never freed.
#ifndef QOB_TEST_SAMPLE_RECORDS_H
#define QOB_TEST_SAMPLE_RECORDS_H

#include <string>
#include <vector>

#include "ixo_oper_records.h"
#include "ixo_output_records.h"
#include "platform/plok/plok.h"
#include "record_descriptors.h"

// One data point of each value_type 0 to 19, in that order.
const data_def *sample_points();
constexpr uint32_t kSamplePoints = 20;

struct SampleRecord {
    std::string name; // the case, as shown by the test
    const qob_descriptor *descriptor;
    const void *record;
};

// Every case: at least one per type, several for the types with choices.
const std::vector<SampleRecord> &sample_records();

// A zeroed record of d's type (8-byte aligned) that frees its indirections
// when it goes.
class DecodedRecord {
  public:
    explicit DecodedRecord(const qob_descriptor &d) : d_(d), words_((d.layout->size + 7) / 8, 0) {}
    ~DecodedRecord() { qob_free_indirections(get(), &d_); }
    DecodedRecord(const DecodedRecord &) = delete;
    DecodedRecord &operator=(const DecodedRecord &) = delete;
    void *get() { return words_.data(); }
    template <typename T> T &as() { return *static_cast<T *>(get()); }
    bool all_zero() const;

  private:
    const qob_descriptor &d_;
    std::vector<uint64_t> words_;
};

// The encoded item of a record (empty on failure, with the code in *rc).
std::vector<uint8_t> encode(const qob_descriptor &d, const void *record, int32_t *rc = nullptr);

#endif
