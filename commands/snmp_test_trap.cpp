// snmp_test_trap: raises the platform's SNMP test trap by writing the action
// item "/action/snmp/gl/test-trap". It takes no arguments and prints nothing;
// the program's result is the first failure code, or the unbind result (the
// exit status shows its low eight bits).
#include <cstdint>

#include "platform/quarn/quarn.h"
#include "platform/quarn/quarn_presence.h"

int main()
{
    if (const int32_t absent = quarn_presence_check(); absent != 0) return absent;
    quarn_conn *conn = nullptr;
    if (const int32_t rc = _quarn_bind(&conn, "/action/snmp/gl/test-trap", 0); rc != 0) return rc;
    const uint32_t trigger = 1;
    quarn_item_set(conn, "", 1, &trigger, sizeof trigger, 0); // its result is not examined
    if (const int32_t absent = quarn_presence_check(); absent != 0) return absent;
    return _quarn_unbind(conn);
}
