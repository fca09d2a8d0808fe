// The sample records (sample_records.h), built once from static data.
#include "sample_records.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {

// The record fields are plain char pointers, while literals are const. The cast holds only as long
// as nobody writes to or frees these strings.
char *text(const char *s) { return const_cast<char *>(s); }

// Makes a data point whose value_type and filled union member agree. The strings are literals, so
// the result can be copied freely without any question of ownership.
data_def point(uint32_t type, uint64_t timestamp)
{
    // Starts from zero, so a type above 19 would give a point with that type and a zero value.
    data_def p{};
    p.timestamp = timestamp;
    p.value.value_type = type;
    auto &v = p.value.value;
    switch (type) {
    case 0: v.not_set = 0; break;
    case 1: v.val_u32 = 0xFFFFFFFFu; break;
    case 2: v.val_i32 = std::numeric_limits<int32_t>::min(); break;
    case 3: v.val_u64 = 0xFFFFFFFFFFFFFFFFull; break;
    case 4: v.val_i64 = std::numeric_limits<int64_t>::min(); break;
    case 5: v.stringdata.val_str = text("eth0 down"); break;
    case 6: v.val_counter32 = 6; break;
    case 7: v.val_zero_based_counter32 = 7; break;
    // All eight bytes differ, so a changed byte order or swapped halves would alter the value.
    case 8: v.val_counter64 = 0x0102030405060708ull; break;
    case 9: v.val_zero_based_counter64 = 9; break;
    case 10: v.val_guage32 = 10; break;
    // Needs more than 32 bits, so a 64-bit member cut to 32 would read as 0.
    case 11: v.val_gauge64 = 11ull << 40; break;
    case 12: v.val_timeticks = 12; break;
    case 13: v.val_timestamp = 1700000000123ull; break;
    case 14: v.val_ip_version = IP_VERSION_IPV6; break;
    case 15: v.val_dscp = 46; break;
    case 16: v.val_ipv6_flow_label = 0xFFFFF; break;
    case 17: v.val_port_number = 65535; break;
    // Fits an unsigned 32-bit integer but is above the signed maximum of 2147483647.
    case 18: v.val_as_number = 4200000000u; break;
    // A union inside a union: value_type 19 selects ip_prefix, and prefix_type then selects the
    // address family. Both must match the member that is set.
    case 19:
        v.ip_prefix.prefix_type = 1;
        v.ip_prefix.prefix.ipv4_prefix.val_str = text("10.0.0.0/8");
        break;
    }
    return p;
}

// Owns all sample data. Its members hold pointers to one another, so a copied or moved object
// would still point into the old one; use it in place.
struct Samples {
    data_def points[kSamplePoints];
    data_def prefixes[3];
    change_list_def changes[3];
    ixo_event_def events[2];
    ixo_event_short_def short_events[2];
    ixo_sensor_paths paths[3];
    ixo_sensor_groups groups[2];

    val_string string_present{text("a value")}, string_empty{text("")}, string_absent{nullptr};
    data_def point_default{};
    // Stores just the address of events, whose elements are filled later in the constructor body.
    // The count must match the array length.
    ixo_events events_all{2, events}, events_none{0, nullptr};
    ixo_events_short shorts_all{2, short_events}, shorts_none{0, nullptr};
    input_statistics input{1, 2, 0xFFFFFFFFu, 4, 0xFFFFFFFFFFFFFFFFull, 6};
    output_statistics output{1, 2, 3, 4, 5, 0xFFFFFFFFu};
    memory_statistics memory{1000000, 999999, 0xFFFFFFFFu, 4};
    tuner_statistics tuner{};
    detector_statistics detector{{2, 1, 0xFFFFFFFFu, 0}};
    ixo_statistics statistics{};
    ixo_subscription_info subscriptions{};
    ixo_subscription_info subscriptions_none{};

    std::vector<SampleRecord> all;

    Samples()
    {
        for (uint32_t t = 0; t < kSamplePoints; ++t) points[t] = point(t, 1000 + t);
        prefixes[0] = point(19, 1);
        prefixes[1] = point(19, 2);
        // The type changes together with the string, since the discriminator tells which arm is in
        // use.
        prefixes[1].value.value.ip_prefix.prefix_type = 2;
        prefixes[1].value.value.ip_prefix.prefix.ipv6_prefix.val_str = text("2001:db8::/32");
        prefixes[2] = point(19, 3);
        // Stays an IPv4 prefix but with an absent string, so the null lies inside the inner union.
        prefixes[2].value.value.ip_prefix.prefix.ipv4_prefix.val_str = nullptr;

        changes[0] = {text("netos-infra-statsd-oper:interfaces"), text("name=Gi0/0/0/1"), text("rate jump"),
                      kSamplePoints, points};
        changes[1] = {nullptr, text(""), nullptr, 0, nullptr};
        changes[2] = {text("bgp/neighbors"), nullptr, text("flap"), 3, prefixes};

        // The deepest sample: three changes with 20, 0 and 3 data points, which in turn hold
        // strings and prefixes.
        events[0] = {0xFFFFFFFFu, text("interface counters jumped"), 1700000000000ull, 3, changes};
        events[1] = {0, nullptr, 0, 0, nullptr};
        short_events[0] = {7, text("short one"), 1500};
        short_events[1] = {8, nullptr, 0};

        paths[0] = {text("openconfig-interfaces:interfaces"), 30000, 1, 255};
        paths[1] = {text(""), 0, 0, 0};
        paths[2] = {nullptr, 0xFFFFFFFFu, 0xFF, 0xFFFFFFFFFFFFFFFFull};
        groups[0] = {text("default-group"), 3, paths};
        groups[1] = {nullptr, 0, nullptr};

        uint32_t n = 1;
        // Numbers run on across the six arrays, 1 to 4 in the first and 21 to 24 in the last, so a
        // swapped array or element would show.
        for (uint32_t *quad : {tuner.SysCpuStae, tuner.SysMemData, tuner.ProcCpuStae, tuner.ProcMemData,
                               tuner.DefaultPathCollectionMissedData, tuner.UserPathCollectionMissedData})
            for (int i = 0; i < 4; ++i) quad[i] = n++;
        tuner.TunerState = 6;
        tuner.SysCpuState = 1;
        tuner.SysMemState = 0;
        tuner.ProcCpuState = 0xFF;
        tuner.ProcSoftLimit = 512;
        tuner.ProcMemState = 1;
        tuner.DefaultPathCollectionTotal = 0xFFFFFFFFFFFFFFFFull;
        tuner.DefaultPathCollectionStatus = 1;
        tuner.UserPathCollectionTotal = 3;
        tuner.UserPathCollectionStatus = 2;
        tuner.TimeInCurrState = 3725;
        // 2^33 lies beyond 32 bits, so a truncated count would become 0.
        tuner.QuarnPathCount = 1ull << 33;
        tuner.ItemCount = 9;

        // The statistics parts are copied by value, so this must follow the filling of tuner; any
        // earlier, the copy would hold zeros.
        statistics = {1700000000, 0, input, output, memory, tuner, detector};
        // Both lists point into the same array: the first covers both groups, the second just the
        // empty one.
        subscriptions = {2, groups, 1, groups + 1};

        all = {
            {"val_string_present", &ixo_output_descr_val_string, &string_present},
            {"val_string_empty", &ixo_output_descr_val_string, &string_empty},
            {"val_string_absent", &ixo_output_descr_val_string, &string_absent},
            {"data_def_zero", &ixo_output_descr_data_def, &point_default},
            {"data_def_ipv6_prefix", &ixo_output_descr_data_def, &prefixes[1]},
            {"change_list_def_all_arms", &ixo_output_descr_change_list_def, &changes[0]},
            {"change_list_def_empty", &ixo_output_descr_change_list_def, &changes[1]},
            {"change_list_def_prefixes", &ixo_output_descr_change_list_def, &changes[2]},
            {"ixo_event_def_full", &ixo_output_descr_ixo_event_def, &events[0]},
            {"ixo_event_def_empty", &ixo_output_descr_ixo_event_def, &events[1]},
            {"ixo_events_two", &ixo_output_descr_ixo_events, &events_all},
            {"ixo_events_none", &ixo_output_descr_ixo_events, &events_none},
            {"ixo_event_short_def", &ixo_output_descr_ixo_event_short_def, &short_events[0]},
            {"ixo_events_short_two", &ixo_output_descr_ixo_events_short, &shorts_all},
            {"ixo_events_short_none", &ixo_output_descr_ixo_events_short, &shorts_none},
            {"ixo_sensor_paths", &ixo_oper_descr_ixo_sensor_paths, &paths[0]},
            {"ixo_sensor_paths_extremes", &ixo_oper_descr_ixo_sensor_paths, &paths[2]},
            {"ixo_sensor_groups", &ixo_oper_descr_ixo_sensor_groups, &groups[0]},
            {"input_statistics", &ixo_oper_descr_input_statistics, &input},
            {"output_statistics", &ixo_oper_descr_output_statistics, &output},
            {"memory_statistics", &ixo_oper_descr_memory_statistics, &memory},
            {"tuner_statistics", &ixo_oper_descr_tuner_statistics, &tuner},
            {"detector_statistics", &ixo_oper_descr_detector_statistics, &detector},
            {"ixo_statistics", &ixo_oper_descr_ixo_statistics, &statistics},
            {"ixo_subscription_info", &ixo_oper_descr_ixo_subscription_info, &subscriptions},
            {"ixo_subscription_info_empty", &ixo_oper_descr_ixo_subscription_info, &subscriptions_none},
        };
        // Adds the twenty points as cases data_def_arm_0 to data_def_arm_19, the number being the
        // value_type.
        for (uint32_t t = 0; t < kSamplePoints; ++t)
            all.push_back({"data_def_arm_" + std::to_string(t), &ixo_output_descr_data_def, &points[t]});
    }
};

// Builds the one instance on first call; C++ makes this initialisation safe between threads. The
// pointers handed out stay valid until static objects are destroyed at exit.
const Samples &samples()
{
    static const Samples instance;
    return instance;
}

} // namespace

// Points to the first of kSamplePoints elements; the index equals the value_type.
const data_def *sample_points() { return samples().points; }

const std::vector<SampleRecord> &sample_records() { return samples().all; }

// Checks whole words, including padding and the bytes added by rounding the size up: a 12-byte
// record would be checked over 16 bytes.
bool DecodedRecord::all_zero() const
{
    return std::all_of(words_.begin(), words_.end(), [](uint64_t w) { return w == 0; });
}

std::vector<uint8_t> encode(const qob_descriptor &d, const void *record, int32_t *rc)
{
    // Null and 0 are what make the copied range empty when encoding fails without setting them.
    void *buffer = nullptr;
    uint32_t len = 0;
    const int32_t result = qob_encode(record, &d, &buffer, &len);
    if (rc) *rc = result;
    std::vector<uint8_t> item(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + len);
    // The item has been copied by now, so the codec's buffer can go; std::free accepts the null
    // left by a failure.
    std::free(buffer);
    return item;
}
