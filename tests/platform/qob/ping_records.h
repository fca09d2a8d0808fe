// Records of the ping schema texts (ping_texts.h) with descriptors made in
// the tests: the only schemas with `b`, `y` and a named enumeration, which
// none of the sixteen compiled-in types use.
#ifndef QOB_TEST_PING_RECORDS_H
#define QOB_TEST_PING_RECORDS_H

#include "platform/qob/qob.h"

struct ping_request {
    uint32_t id;
    uint32_t protocol;
    qob_address addr;
    char *vrfname;
    uint32_t pkt_count, pkt_size, pkt_timeout, delay;
};

struct ping_response {
    uint32_t id, tx_pkts, rx_pkts, min_rtt, avg_rtt, max_rtt;
    uint8_t completed;
};

extern const qob_descriptor ping_request_descriptor;
extern const qob_descriptor ping_response_descriptor;

#endif
