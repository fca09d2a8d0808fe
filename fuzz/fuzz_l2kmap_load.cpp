// Fuzz target: the leaf-to-key mapping file loader and its lookups.
//
// The input is written to a file and loaded. A small model of the file format
// (fields split at "|", empty fields dropped, at most 64 encoding paths of 32
// leaves, fields over 65535 bytes ignored) is built from the same bytes, and
// every encoding path and every field of the input is looked up: the table
// must map exactly what the model maps. Every input ends by emptying the
// table, so that an input frees what it allocated: otherwise libFuzzer sees
// more allocations than frees and runs the input a second time to look for
// a leak.
//
// The model looks texts up in hash sets: linear scans over vectors of strings
// made it as costly as the loader and its lookups together.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "decoder/l2kmap.h"
#include "fuzz_check.h"
#include "temp_file.h"

namespace {

// Bound on the lookups per input, so that long inputs stay fast to run.
constexpr size_t kMaxProbes = 256;

// Encoding path -> its leaves, viewing the input's bytes.
using Model = std::unordered_map<std::string_view, std::unordered_set<std::string_view>>;

std::vector<std::string_view> split_nonempty(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const size_t at = text.find(separator);
        if (at != 0) parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return parts;
}

bool storable(std::string_view field) { return field.size() <= UINT16_MAX; }

Model expected_table(std::string_view input)
{
    Model table;
    for (std::string_view line : split_nonempty(input, '\n')) {
        const std::vector<std::string_view> fields = split_nonempty(line, '|');
        if (fields.empty() || !storable(fields[0])) continue;
        auto entry = table.find(fields[0]);
        if (entry == table.end()) {
            if (table.size() == L2KMAP_MAX_ENCPATHS) continue;
            entry = table.emplace(fields[0], std::unordered_set<std::string_view>{}).first;
        }
        std::unordered_set<std::string_view> &leaves = entry->second;
        for (size_t i = 1; i < fields.size(); ++i) {
            if (storable(fields[i]) && leaves.size() < L2KMAP_MAX_LEAVES) leaves.insert(fields[i]);
        }
    }
    return table;
}

// Every field of the input that a C string can carry, each once.
std::vector<std::string> probe_names(std::string_view input)
{
    std::vector<std::string> names{""};
    std::unordered_set<std::string_view> seen{""};
    for (std::string_view line : split_nonempty(input, '\n')) {
        for (std::string_view field : split_nonempty(line, '|')) {
            if (names.size() == kMaxProbes) return names;
            if (field.find('\0') != std::string_view::npos) continue;
            if (seen.insert(field).second) names.emplace_back(field);
        }
    }
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const TempFile file("ixo-fuzz-l2kmap");
    file.write(data, size);
    L2KMap_LoadConfigFile(file.path());

    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const Model table = expected_table(input);
    const std::vector<std::string> names = probe_names(input);
    for (const std::string &path : names) {
        const L2KMap_EncPathCxt *cxt = L2KMap_GetEncPathCxt(path.c_str());
        const auto expected = table.find(path);
        FUZZ_CHECK((cxt != nullptr) == (expected != table.end()));
        if (!cxt) continue;
        FUZZ_CHECK(std::string_view(cxt->encoding_path->text, cxt->encoding_path->length) == path);
        for (const std::string &leaf : names) {
            const bool mapped = expected->second.count(leaf) == 1;
            FUZZ_CHECK(L2KMap_IsLeafMappedToKey(cxt, leaf.c_str()) == static_cast<int>(mapped));
        }
    }

    L2KMap_LoadConfigFile(nullptr);
    for (const std::string &path : names) FUZZ_CHECK(L2KMap_GetEncPathCxt(path.c_str()) == nullptr);
    return 0;
}
