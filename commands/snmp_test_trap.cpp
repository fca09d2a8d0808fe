// snmp_test_trap: raises the platform's SNMP test trap by writing the action
// item "/action/snmp/gl/test-trap". It takes no arguments and prints nothing
// when the trap is written. Any failure (the database library absent, the
// bind, the write or the unbind refused) exits with status 1 and one line on
// standard error naming the code and its text: a platform code as the exit
// status would show only its low eight bits, which are 0 for some codes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "failure_line.h"
#include "platform/quarn/quarn.h"
#include "platform/quarn/quarn_presence.h"

namespace {

constexpr const char *kCommand = "snmp_test_trap";
constexpr const char *kTrap = "/action/snmp/gl/test-trap";

// Reports the step that failed on the action item; the exit status.
int failed(const char *step, int32_t code) noexcept
{
    char what[64];
    std::snprintf(what, sizeof what, "%s %s", step, kTrap);
    ixo_commands::print_failure(kCommand, what, code);
    return EXIT_FAILURE;
}

} // namespace

int main()
{
    // An absent library stands for the bind result, as in every command.
    int32_t rc = quarn_presence_check();
    quarn_conn *conn = nullptr;
    if (rc == 0) rc = _quarn_bind(&conn, kTrap, 0);
    if (rc != 0) return failed("bind", rc);
    const uint32_t trigger = 1;
    const int32_t written = quarn_item_set(conn, "", 1, &trigger, sizeof trigger, 0);
    // A failed write still unbinds; the write's failure is the one reported.
    int32_t unbound = quarn_presence_check();
    if (unbound == 0) unbound = _quarn_unbind(conn);
    if (written != 0) return failed("write", written);
    if (unbound != 0) return failed("unbind", unbound);
    return EXIT_SUCCESS;
}
