/* An error table for module 4242, built three ways for the PLOK_TABLES tests:
 * "first" and "second" are valid and differ in their texts (which one wins
 * shows the order of the list), "unsorted" lists its codes out of order and
 * must be refused whole. */
#include "plok.h"

#if defined(PLOK_FIXTURE_first)
static const plok_entry entries[] = {{0, "first zero"}, {1, "first one"}, {2, "first two"}};
#elif defined(PLOK_FIXTURE_second)
static const plok_entry entries[] = {{0, "second zero"}, {1, "second one"}, {2, "second two"}};
#else
static const plok_entry entries[] = {{0, "unsorted zero"}, {2, "unsorted two"}, {1, "unsorted one"}};
#endif

const plok_module plok_data = {2, "FIXTURE", 4242, 3, entries, 1, 1, 0};
