// Descriptors for the test records of ping_records.h, made the way the
// compiled-in ones are (descriptor_layout.h).
#include "ping_records.h"

#include "descriptor_layout.h"
#include "ping_texts.h"

namespace {

// The offsets follow the order in which an item carries the values: id, protocol, addr, vrfname
// and so on. Swapping two would send a value to the wrong member. offsetof takes in any padding
// around the address and the pointer, so the numbers stay right on each platform.
constexpr uint64_t ping_request_offsets[] = {offsetof(ping_request, id),          offsetof(ping_request, protocol),
                                             offsetof(ping_request, addr),        offsetof(ping_request, vrfname),
                                             offsetof(ping_request, pkt_count),   offsetof(ping_request, pkt_size),
                                             offsetof(ping_request, pkt_timeout), offsetof(ping_request, delay)};
// Six 32-bit counters come first, then completed, a single byte that holds the boolean.
constexpr uint64_t ping_response_offsets[] = {offsetof(ping_response, id),       offsetof(ping_response, tx_pkts),
                                              offsetof(ping_response, rx_pkts),  offsetof(ping_response, min_rtt),
                                              offsetof(ping_response, avg_rtt),  offsetof(ping_response, max_rtt),
                                              offsetof(ping_response, completed)};
// The macro is given the record type alone, and the offset arrays above carry that type's name, so
// rename them together.
constexpr qob_layout ping_request_layout = IXO_LAYOUT(ping_request, nullptr, 0);
constexpr qob_layout ping_response_layout = IXO_LAYOUT(ping_response, nullptr, 0);
// The compact text is worked out at compile time. The object stays at namespace scope because the
// descriptor below points into it and must not outlive it.
constexpr auto request_compact = qob::compact_of(PING_TEXT_pingRequestQob);
constexpr auto response_compact = qob::compact_of(PING_TEXT_pingResponseQob);

} // namespace

// Decoding compares the type name and major version with the item's header, so the name is the
// schema's "pingRequestQob", not the C struct's ping_request. The extern declaration in
// ping_records.h gives this const object external linkage; without it the definition would be
// private to this source file.
const qob_descriptor ping_request_descriptor = {1,
                                                "pingRequestQob",
                                                PING_MAJOR,
                                                PING_MINOR,
                                                "ping",
                                                &ping_request_layout,
                                                PING_TEXT_pingRequestQob,
                                                request_compact.text};
// Both texts of the descriptor come from one macro, the second through compact_of, so they can't
// drift apart.
const qob_descriptor ping_response_descriptor = {1,
                                                 "pingResponseQob",
                                                 PING_MAJOR,
                                                 PING_MINOR,
                                                 "ping",
                                                 &ping_response_layout,
                                                 PING_TEXT_pingResponseQob,
                                                 response_compact.text};
