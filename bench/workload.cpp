// Row generators of the synthetic workload; see workload.h. Counter values come
// from a fixed xorshift sequence, so every run packs the same bytes.
#include "workload.h"

#include <array>
#include <string>

namespace {

// The element type and length are deduced, so u64_leaves() accepts a list of any length. Adding a
// name adds a leaf to each row and shifts the counter values drawn after it.
constexpr std::array kPacketCounters = {
    "in-octets",
    "in-unicast-pkts",
    "in-broadcast-pkts",
    "in-multicast-pkts",
    "in-discards",
    "in-errors",
    "in-unknown-protos",
    "in-fcs-errors",
    "in-runts",
    "in-giants",
    "in-overruns",
    "in-aborts",
    "out-octets",
    "out-unicast-pkts",
    "out-broadcast-pkts",
    "out-multicast-pkts",
    "out-discards",
    "out-errors",
    "out-underruns",
    "out-buffer-failures",
    "carrier-transitions",
    "resets",
};
constexpr std::array kRates = {
    "in-bits-rate",      "in-pkts-rate",      "out-bits-rate",      "out-pkts-rate",
    "peak-in-bits-rate", "peak-in-pkts-rate", "peak-out-bits-rate", "peak-out-pkts-rate",
};
constexpr std::array kPhysicalMemory = {"total", "free", "used", "cached", "buffers"};
constexpr std::array kSystemMemory = {"shared", "committed", "swap-total", "swap-free", "page-faults"};
constexpr std::array kPeerMessages = {
    "received",
    "sent",
    "updates-received",
    "updates-sent",
    "notifications-received",
    "notifications-sent",
    "keepalives-received",
    "keepalives-sent",
};
constexpr std::array kPeerPrefixes = {"received", "accepted", "advertised", "suppressed", "withdrawn"};

// A single instance serves a whole build_workload() call, so a value depends on how many were
// drawn before it. Reordering rows or leaves changes the packed bytes.
class Counters {
  public:
    uint64_t next() noexcept
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_ >> 16; // counters of realistic magnitude: up to 2^48
    }

  private:
    // The seed must not be zero, since the shifts and XORs would then yield zero forever.
    uint64_t state_ = 0x9E3779B97F4A7C15u;
};

using Field = MessageBuilder::Field;

// Draws one value per name, in list order.
template <size_t N>
std::vector<Field *> u64_leaves(MessageBuilder &b, Counters &c, const std::array<const char *, N> &names)
{
    std::vector<Field *> leaves;
    for (const char *name : names) leaves.push_back(b.leaf_u64(name, c.next()));
    return leaves;
}

struct PathRows {
    const char *encoding_path;
    unsigned count;
    std::function<Field *(MessageBuilder &, Counters &, unsigned, uint64_t)> make_row;
};

Field *interface_row(MessageBuilder &b, Counters &c, unsigned i, uint64_t ts)
{
    // Names follow slots of 48 ports, both counted from 1: i = 47 gives "ethernet-1/48" and i = 50
    // gives "ethernet-2/3".
    const std::string name = "ethernet-" + std::to_string(i / 48 + 1) + "/" + std::to_string(i % 48 + 1);
    return b.row(ts, {b.leaf_string("interface-name", name)},
                 {b.container("packet-counters", u64_leaves(b, c, kPacketCounters)),
                  b.container("rates", u64_leaves(b, c, kRates))});
}

Field *process_row(MessageBuilder &b, Counters &c, unsigned i, uint64_t ts)
{
    // Elements of a braced list are evaluated left to right, so the five draws of a row happen in
    // the order written. The extra shift by 16 keeps memory-used below 2^32.
    return b.row(ts, {b.leaf_string("process-name", "proc-" + std::to_string(i))},
                 {b.leaf_u32("cpu-1min", static_cast<uint32_t>(c.next() % 100)),
                  b.leaf_u32("cpu-5min", static_cast<uint32_t>(c.next() % 100)),
                  b.leaf_u32("cpu-15min", static_cast<uint32_t>(c.next() % 100)),
                  b.leaf_u64("memory-used", c.next() >> 16),
                  b.leaf_u32("threads", static_cast<uint32_t>(c.next() % 64)), b.leaf_string("state", "running")});
}

Field *memory_row(MessageBuilder &b, Counters &c, unsigned i, uint64_t ts)
{
    return b.row(ts, {b.leaf_string("node-name", "node" + std::to_string(i))},
                 {b.container("physical", u64_leaves(b, c, kPhysicalMemory)),
                  b.container("system", u64_leaves(b, c, kSystemMemory))});
}

Field *peer_row(MessageBuilder &b, Counters &c, unsigned i, uint64_t ts)
{
    // The index is spread over the last three octets, so i = 300 becomes 10.0.1.44. Addresses stay
    // distinct up to 2^24 peers.
    const std::string address =
        "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
    return b.row(
        ts,
        {b.leaf_string("instance-name", "default"), b.leaf_string("vrf-name", "vrf-" + std::to_string(i % 8)),
         b.leaf_string("neighbor-address", address)},
        {b.container("messages", u64_leaves(b, c, kPeerMessages)),
         b.container("prefixes", u64_leaves(b, c, kPeerPrefixes)), b.leaf_u64("uptime-seconds", c.next() >> 24),
         b.leaf_u32("flaps", static_cast<uint32_t>(c.next() % 16)), b.leaf_string("connection-state", "established")});
}

} // namespace

// rows_per_message is left alone, so scaling makes more messages, not larger ones: a factor of 10
// turns 48 interfaces in one message into 480 in ten.
WorkloadShape WorkloadShape::scaled(unsigned factor) const
{
    WorkloadShape s = *this;
    s.interfaces *= factor;
    s.processes *= factor;
    s.memory_nodes *= factor;
    s.peers *= factor;
    return s;
}

Workload build_workload(const WorkloadShape &shape, const std::function<uint64_t(size_t)> &msg_timestamp_of)
{
    // The order of the paths fixes the message indexes, the collection ids and the counter values
    // each path receives.
    const PathRows paths[] = {
        {"ixo-demo-interfaces:interfaces/interface/counters", shape.interfaces, interface_row},
        {"ixo-demo-system:processes/process/cpu", shape.processes, process_row},
        {"ixo-demo-system:memory/summary", shape.memory_nodes, memory_row},
        {"ixo-demo-routing:neighbors/neighbor", shape.peers, peer_row},
    };
    Workload w;
    MessageBuilder b;
    // A fresh generator per call makes the values repeat: two calls with the same shape differ
    // only where their timestamps do.
    Counters counters;
    uint64_t collection_id = 1;
    for (const PathRows &p : paths) {
        // Cuts the rows of a path into messages, the last one possibly shorter: 120 processes at
        // 48 rows give 48, 48 and 24. A count of zero yields no message. rows_per_message must be
        // above zero for the loop to advance.
        for (unsigned first = 0; first < p.count; first += shape.rows_per_message) {
            // The size before the push is the index of the message about to be built, counted
            // across all paths. Its rows share this timestamp.
            const uint64_t ts = msg_timestamp_of(w.messages.size());
            std::vector<Field *> rows;
            for (unsigned i = first; i < p.count && i < first + shape.rows_per_message; ++i)
                rows.push_back(p.make_row(b, counters, i, ts));
            // Packing ends the life of the fields that rows points to, so the vector is made anew
            // for each message.
            w.messages.push_back(b.pack(p.encoding_path, collection_id++, ts, rows));
            w.bytes += w.messages.back().size();
        }
    }
    // The default shape gives 48 * 30 + 120 * 5 + 4 * 10 + 64 * 15 = 3040 leaves; string leaves
    // are not counted.
    w.numeric_leaves = b.numeric_leaves_packed();
    return w;
}
