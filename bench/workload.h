// The synthetic telemetry that every benchmark decodes: what a router streams
// at each collection, packed once up front so that benchmarks time only the
// engine.
//
// One "set" holds four encoding paths: interface counters (two containers of
// uint64 counters per interface), per-process CPU and memory rows, per-node
// memory summaries, and routing-peer statistics. Rows are keyed by name as the
// device keys them; every numeric leaf becomes one feature. Scaling the shape
// multiplies the rows (with distinct keys), which is how the store benchmark
// reaches a million features.
#ifndef IXO_BENCH_WORKLOAD_H
#define IXO_BENCH_WORKLOAD_H

#include <cstdint>
#include <functional>
#include <vector>

#include "message_builder.h"

struct WorkloadShape {
    unsigned interfaces = 48;
    unsigned processes = 120;
    unsigned memory_nodes = 4;
    unsigned peers = 64;
    unsigned rows_per_message = 48;

    WorkloadShape scaled(unsigned factor) const;
};

struct Workload {
    std::vector<PackedMessage> messages;
    uint64_t numeric_leaves = 0; // features the set creates, and leaves one pass updates
    uint64_t bytes = 0;
};

// msg_timestamp_of gives the timestamp of the message with the given index.
Workload build_workload(const WorkloadShape &shape, const std::function<uint64_t(size_t)> &msg_timestamp_of);

#endif
