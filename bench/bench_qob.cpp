// Benchmark of the record codec's decoder: qob_decode of one ixo_event_def
// with 16 sensor paths of 64 data points each (mostly 64-bit counters, one
// point in eight a short string), against a plain memcpy of the same item
// bytes. Both arms run in the same repetitions; each figure is the minimum
// over the repetitions (stopwatch.h). Decoding is timed alone: the records
// are freed outside the timed part.
//
//     bench_qob [--repetitions 9] [--items 64]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ixo_output_records.h"
#include "record_descriptors.h"
#include "stopwatch.h"

namespace {

constexpr uint32_t kPaths = 16;
constexpr uint32_t kPoints = 64;

std::vector<uint8_t> sample_item()
{
    static char path[] = "netos-infra-statsd-oper:infra-statistics/interfaces/interface/latest/generic-counters";
    static char tags[] = "interface-name=HundredGigE0/0/0/1";
    static char message[] = "counter rate changed by more than three deviations";
    static char text[] = "eth0 down";
    std::vector<data_def> points(kPaths * kPoints);
    std::vector<change_list_def> paths(kPaths);
    for (uint32_t i = 0; i < points.size(); ++i) {
        data_def &p = points[i];
        p.timestamp = 1700000000000ull + i;
        if (i % 8 == 7) {
            p.value.value_type = 5;
            p.value.value.stringdata.val_str = text;
        } else {
            p.value.value_type = 3;
            p.value.value.val_u64 = 1000000ull * i;
        }
    }
    for (uint32_t k = 0; k < kPaths; ++k) paths[k] = {path, tags, message, kPoints, &points[k * kPoints]};
    static char description[] = "interface counters jumped";
    ixo_event_def event{42, description, 1700000000000ull, kPaths, paths.data()};
    void *buffer = nullptr;
    uint32_t len = 0;
    if (qob_encode(&event, &ixo_output_descr_ixo_event_def, &buffer, &len) != 0) std::abort();
    std::vector<uint8_t> item(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + len);
    std::free(buffer);
    return item;
}

// Keeps the compiler from dropping a copy nobody reads.
void touch(void *p) { asm volatile("" : : "r"(p) : "memory"); }

} // namespace

int main(int argc, char **argv)
{
    int repetitions = 9;
    int items = 64;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--repetitions")
            repetitions = std::atoi(argv[i + 1]);
        else if (option == "--items")
            items = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: bench_qob [--repetitions N] [--items N]\n");
            return 2;
        }
    }
    if (repetitions < 1 || items < 1) return 2;

    const std::vector<uint8_t> item = sample_item();
    const uint32_t len = static_cast<uint32_t>(item.size());
    std::vector<ixo_event_def> records(static_cast<size_t>(items));
    std::vector<uint8_t> copies(item.size() * static_cast<size_t>(items));
    MinimumTime decode, copy;
    for (int r = 0; r < repetitions; ++r) {
        decode.add(seconds_of([&] {
            for (ixo_event_def &e : records)
                if (qob_decode(item.data(), len, &e, &ixo_output_descr_ixo_event_def) != 0) std::abort();
        }));
        for (ixo_event_def &e : records) qob_free_indirections(&e, &ixo_output_descr_ixo_event_def);
        copy.add(seconds_of([&] {
            for (int i = 0; i < items; ++i) {
                std::memcpy(&copies[item.size() * static_cast<size_t>(i)], item.data(), item.size());
                touch(copies.data());
            }
        }));
    }
    const double per_decode = decode.seconds() / items, per_copy = copy.seconds() / items;
    std::printf("item: ixo_event_def, %u paths x %u points, %u bytes\n", kPaths, kPoints, len);
    std::printf("qob_decode: %9.2f us per item, %7.1f MB/s\n", per_decode * 1e6, len / per_decode / 1e6);
    std::printf("memcpy:     %9.2f us per item, %7.1f MB/s\n", per_copy * 1e6, len / per_copy / 1e6);
    std::printf("decode / memcpy: %.1f\n", per_decode / per_copy);
    return 0;
}
