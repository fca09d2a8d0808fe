/* libping_qob_descr: the ping schema library, "ping". Data and one lookup:
 * the two type names, their named texts and version 1.0, and the value list
 * of the protocol enumeration. */
#include "ping_texts.h"
#include "schema_library.h"

SCHEMA_EXPORT const char *const qob_filename = "ping";
SCHEMA_EXPORT const char *const qob_ping_qobs[] = {"pingRequestQob", "pingResponseQob"};
SCHEMA_EXPORT const uint32_t qob_ping_qob_count = std::size(qob_ping_qobs);

SCHEMA_EXPORT const char *const qob_bytecode_pingRequestQob = PING_TEXT_pingRequestQob;
SCHEMA_EXPORT const char *const qob_bytecode_pingResponseQob = PING_TEXT_pingResponseQob;
SCHEMA_EXPORT const uint32_t qob_major_version_pingRequestQob = PING_MAJOR;
SCHEMA_EXPORT const uint32_t qob_major_version_pingResponseQob = PING_MAJOR;
// The minor versions are 0 and zero-initialised, as the codec expects them.
static_assert(PING_MINOR == 0);
extern "C" {
IXO_API uint32_t qob_minor_version_pingRequestQob;
IXO_API uint32_t qob_minor_version_pingResponseQob;
}

namespace {

constexpr qob_annotation kProtocolType[] = {SCHEMA_ANNOTATION("%ids%", "1:ping_ip;2:ping_xns;3:ping_appletalk;")};

} // namespace

SCHEMA_FETCH(qob_fetch_ping_protocol_type__1_0, kProtocolType, 1)
