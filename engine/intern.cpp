// String interning: one arena copy of every distinct text per store, so that
// records keep texts by address and texts of one store compare by address.
#include <cstring>

#include "store_tables.h"

extern "C" {

const char *feature_store_intern_str(fstore *store, const char *text) noexcept
{
    if (!text) return nullptr;
    kh_ixo_strings_t *table = store->string_table;
    int ret;
    khint_t bucket = kh_put(ixo_strings, table, text, &ret);
    if (ret < 0) return nullptr;
    if (ret == 0) return kh_key(table, bucket);
    const char *copy = arena_strdup(&store->arena, text);
    if (!copy) {
        kh_del(ixo_strings, table, bucket);
        return nullptr;
    }
    kh_key(table, bucket) = copy;
    return copy;
}

uint32_t ixo_feature_store_strings_count(fstore *store) noexcept { return store ? kh_size(store->string_table) : 0; }

} // extern "C"
