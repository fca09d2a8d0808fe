// Benchmark of reading a record from its JSON form (qob::record_from_json),
// the step that `quarn set` and the Python Database.set take before encoding:
// one ixo_event_def whose single sensor path holds N data points (mostly
// 64-bit counters, one point in eight a short string), for several N. Reading
// should cost the same per point at every size; the printed ratio is each
// size's time per point over the smallest size's, from the same run. Each
// figure is the minimum over the repetitions (stopwatch.h); the documents are
// written and the records freed outside the timed part.
//
//     bench_qob_json [--repetitions 3] [--points 100000,200000,400000]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ixo_output_records.h"
#include "platform/qob/record_json.h"
#include "record_descriptors.h"
#include "stopwatch.h"

namespace {

std::string event_document(size_t points)
{
    std::string json = R"({"EventId": 42, "change_description": "interface counters jumped", )"
                       R"("timestamp": 1700000000000, "change_list": [{"sensor_path": )"
                       R"("netos-infra-statsd-oper:infra-statistics/interfaces/interface/latest/generic-counters", )"
                       R"("sensor_path_tags": "interface-name=HundredGigE0/0/0/1", "data": [)";
    for (size_t i = 0; i < points; ++i) {
        if (i > 0) json += ", ";
        const std::string timestamp = std::to_string(1700000000000ull + i);
        if (i % 8 == 7)
            json += R"({"value": {"value_type": 5, "stringdata": {"val_str": "eth0 down"}}, "timestamp": )" +
                    timestamp + "}";
        else
            json += R"({"value": {"value_type": 3, "val_u64": )" + std::to_string(1000000ull * i) +
                    "}, \"timestamp\": " + timestamp + "}";
    }
    return json + "]}]}";
}

std::vector<size_t> sizes_of(const std::string &list)
{
    std::vector<size_t> sizes;
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        sizes.push_back(std::strtoull(list.substr(start, end - start).c_str(), nullptr, 10));
        start = end + 1;
    }
    return sizes;
}

} // namespace

int main(int argc, char **argv)
{
    int repetitions = 3;
    std::string points = "100000,200000,400000";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--repetitions")
            repetitions = std::atoi(argv[i + 1]);
        else if (option == "--points")
            points = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: bench_qob_json [--repetitions N] [--points N,N,...]\n");
            return 2;
        }
    }
    const std::vector<size_t> sizes = sizes_of(points);
    if (repetitions < 1 || sizes.empty()) return 2;
    for (size_t n : sizes)
        if (n == 0) return 2;

    const qob_descriptor &d = ixo_output_descr_ixo_event_def;
    double first_per_point = 0;
    for (size_t n : sizes) {
        const std::string json = event_document(n);
        MinimumTime read;
        for (int r = 0; r < repetitions; ++r) {
            ixo_event_def event{};
            std::string error;
            bool ok = false;
            read.add(seconds_of([&] { ok = qob::record_from_json(json, d, &event, error); }));
            if (!ok || event.change_list[0].data_count != n) {
                std::fprintf(stderr, "bench_qob_json: %s\n", error.c_str());
                return 1;
            }
            qob_free_indirections(&event, &d);
        }
        const double per_point = read.seconds() / static_cast<double>(n);
        if (first_per_point == 0) first_per_point = per_point;
        std::printf("%8zu points, %6.1f MB: %8.3f s, %7.1f ns per point, per point / first size: %.2f\n", n,
                    static_cast<double>(json.size()) / 1e6, read.seconds(), per_point * 1e9,
                    per_point / first_per_point);
    }
    return 0;
}
