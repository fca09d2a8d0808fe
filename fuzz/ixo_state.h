// The whole observable state of an extraction context, as text, and name
// filters that log every call: what the differential fuzz target (and the
// tests of the decoder's two paths) compare between contexts fed the same
// messages through different paths.
//
// The text holds the context's counters, the store's size and generation,
// every feature in index order (full hash, value, timestamp, encoding path,
// leaf, and each entry's kind and text) and every encoding-path record
// (features, limit, change history) in path order.
#ifndef IXO_FUZZ_IXO_STATE_H
#define IXO_FUZZ_IXO_STATE_H

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fstore.h"
#include "engine/ixo_ctx.h"

namespace ixo_state {

inline void append_number(std::string &out, const char *label, uint64_t value)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s=%" PRIu64 " ", label, value);
    out += buf;
}

// Texts are written with their length, so that no text can pass for another.
inline void append_text(std::string &out, const char *text)
{
    if (!text) {
        out += "(null) ";
        return;
    }
    append_number(out, "len", std::string_view(text).size());
    out += text;
    out += ' ';
}

// The encoding-path records, in path order.
inline std::string paths_of(ixo_ctx *ctx)
{
    std::vector<std::string> paths;
    ixo_encpath_stats_iterate(ctx->store, &paths, [](void *user, const char *path, epdata *ep) {
        std::string line;
        append_text(line, path);
        append_number(line, "features", ep->features);
        append_number(line, "limit", ep->features_limit);
        append_number(line, "changes", ep->last_changes);
        static_cast<std::vector<std::string> *>(user)->push_back(line);
        return 0;
    });
    std::sort(paths.begin(), paths.end());
    std::string out;
    for (const std::string &line : paths) out += line + '\n';
    return out;
}

inline std::string of(ixo_ctx *ctx)
{
    std::string out;
    append_number(out, "messages_decoded", ctx->messages_decoded);
    append_number(out, "internal_errors", ctx->internal_errors);
    append_number(out, "unnamed_fields", ctx->unnamed_fields);
    append_number(out, "unknown_structures", ctx->unknown_structures);
    append_number(out, "last_collection_id", ctx->last_collection_id);
    append_number(out, "last_message_timestamp", ctx->last_message_timestamp);
    const fstore *store = ctx->store;
    append_number(out, "features", store->size);
    append_number(out, "generation", store->generation);
    out += '\n';
    for (uint32_t i = 0; i < store->size; ++i) {
        const feature_hkey *record = store->features[i];
        append_number(out, "hash", record->full_hash);
        append_number(out, "value", store->values[i]);
        append_number(out, "timestamp", store->timestamps[i]);
        append_text(out, record->encoding_path);
        append_text(out, record->leaf);
        feature_path path;
        fp_unpack_feature_path(record, &path);
        for (unsigned e = 0; e < path.count; ++e) {
            append_number(out, "kind", path.kinds[e]);
            append_text(out, fp_text(&path, e));
        }
        out += '\n';
    }
    return out + paths_of(ctx);
}

// Whether two contexts' states are equal, as of() would tell, without
// writing either out: records never change once created, so only those from
// index `known` on are compared (then `known` moves to the end).
inline bool same(ixo_ctx *a, ixo_ctx *b, uint32_t &known)
{
    if (a->messages_decoded != b->messages_decoded || a->internal_errors != b->internal_errors ||
        a->unnamed_fields != b->unnamed_fields || a->unknown_structures != b->unknown_structures ||
        a->last_collection_id != b->last_collection_id || a->last_message_timestamp != b->last_message_timestamp)
        return false;
    const fstore *x = a->store;
    const fstore *y = b->store;
    if (x->size != y->size || x->generation != y->generation) return false;
    const size_t words = x->size * sizeof(uint64_t);
    if (words &&
        (std::memcmp(x->values, y->values, words) != 0 || std::memcmp(x->timestamps, y->timestamps, words) != 0))
        return false;
    const auto same_text = [](const char *p, const char *q) {
        return (!p && !q) || (p && q && std::strcmp(p, q) == 0);
    };
    for (uint32_t i = known < x->size ? known : x->size; i < x->size; ++i) {
        const feature_hkey *r = x->features[i];
        const feature_hkey *t = y->features[i];
        if (r->full_hash != t->full_hash || r->count != t->count || !same_text(r->leaf, t->leaf) ||
            !same_text(r->encoding_path, t->encoding_path))
            return false;
        feature_path pr, pt;
        fp_unpack_feature_path(r, &pr);
        fp_unpack_feature_path(t, &pt);
        for (unsigned e = 0; e < pr.count; ++e) {
            if (pr.kinds[e] != pt.kinds[e] || !same_text(fp_text(&pr, e), fp_text(&pt, e))) return false;
        }
    }
    known = x->size;
    // Paths are few: their records are compared written out.
    return ixo_encpath_number(a) == ixo_encpath_number(b) && paths_of(a) == paths_of(b);
}

// A filter that logs every call and rejects the names that start with 'x';
// every other name is accepted (the key filter says so with 1, not 0, since
// any result but -1 accepts).
struct FilterLog {
    std::string calls;
};

inline int32_t log_path_filter(const char *name, void *arg)
{
    auto *log = static_cast<FilterLog *>(arg);
    log->calls += "path ";
    append_text(log->calls, name);
    log->calls += '\n';
    return name[0] == 'x' ? -1 : 0;
}

inline int32_t log_key_filter(const char *name, void *arg)
{
    auto *log = static_cast<FilterLog *>(arg);
    log->calls += "key ";
    append_text(log->calls, name);
    log->calls += '\n';
    return name[0] == 'x' ? -1 : 1;
}

} // namespace ixo_state

#endif
