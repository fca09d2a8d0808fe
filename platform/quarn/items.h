/* The item operations on a bound connection, behind the C interface's
 * argument checks. Each is one SQLite statement, hence one transaction: a
 * reader sees an item whole, before or after any write. */
#ifndef QUARN_ITEMS_H
#define QUARN_ITEMS_H

#include <cstdint>

#include "connection.h"
#include "quarn.h"

namespace quarn {

int32_t get_item(quarn_conn &c, const char *name, uint32_t kinds, void **buf, uint32_t *len);
int32_t set_item(quarn_conn &c, const char *name, uint32_t kind, const void *value, uint32_t len);
int32_t delete_item(quarn_conn &c, const char *name);
int32_t list_items(quarn_conn &c, const char *prefix, quarn_visit_fn visit, void *arg);

} // namespace quarn

#endif
