/* The ping schema texts (schema library libping_qob_descr, version 1.0). No
 * type uses another, so each stored text is its definition alone. */
#ifndef PING_TEXTS_H
#define PING_TEXTS_H

#define PING_MAJOR 1
#define PING_MINOR 0

#define PING_TEXT_pingRequestQob                                                                                       \
    "$2={id}D{protocol}[ping_protocol_type_]e{addr}y{vrfname}s{pkt_count}D{pkt_size}D{pkt_timeout}D{delay}D;"
#define PING_TEXT_pingResponseQob "$3={id}D{tx_pkts}D{rx_pkts}D{min_rtt}D{avg_rtt}D{max_rtt}D{completed}b;"

#endif
