// Fuzz target: the leaf-to-key mapping file loader and its lookups.
//
// The input is written to a file and loaded. A small model of the file format
// (fields split at "|", empty fields dropped, at most 64 encoding paths of 32
// leaves, fields over 65535 bytes ignored) is built from the same bytes, and
// every encoding path and every field of the input is looked up: the table
// must map exactly what the model maps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/l2kmap.h"
#include "fuzz_check.h"
#include "temp_file.h"

namespace {

// Bound on the lookups per input, so that long inputs stay fast to run.
constexpr size_t kMaxProbes = 256;

struct MappedPath {
    std::string path;
    std::vector<std::string> leaves;
};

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

std::vector<MappedPath> expected_table(std::string_view input)
{
    std::vector<MappedPath> table;
    for (std::string_view line : split_nonempty(input, '\n')) {
        const std::vector<std::string_view> fields = split_nonempty(line, '|');
        if (fields.empty() || !storable(fields[0])) continue;
        auto entry = std::find_if(table.begin(), table.end(), [&](const MappedPath &m) { return m.path == fields[0]; });
        if (entry == table.end()) {
            if (table.size() == L2KMAP_MAX_ENCPATHS) continue;
            entry = table.insert(table.end(), MappedPath{std::string(fields[0]), {}});
        }
        for (size_t i = 1; i < fields.size(); ++i) {
            std::vector<std::string> &leaves = entry->leaves;
            if (!storable(fields[i]) || leaves.size() == L2KMAP_MAX_LEAVES ||
                std::find(leaves.begin(), leaves.end(), fields[i]) != leaves.end())
                continue;
            leaves.emplace_back(fields[i]);
        }
    }
    return table;
}

// Every field of the input that a C string can carry, each once.
std::vector<std::string> probe_names(std::string_view input)
{
    std::vector<std::string> names{""};
    for (std::string_view line : split_nonempty(input, '\n')) {
        for (std::string_view field : split_nonempty(line, '|')) {
            if (names.size() == kMaxProbes) return names;
            if (field.find('\0') != std::string_view::npos) continue;
            if (std::find(names.begin(), names.end(), field) == names.end()) names.emplace_back(field);
        }
    }
    return names;
}

const MappedPath *find_expected(const std::vector<MappedPath> &table, const std::string &path)
{
    for (const MappedPath &m : table)
        if (m.path == path) return &m;
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const TempFile file("ixo-fuzz-l2kmap");
    file.write(data, size);
    L2KMap_LoadConfigFile(file.path());

    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::vector<MappedPath> table = expected_table(input);
    const std::vector<std::string> names = probe_names(input);
    for (const std::string &path : names) {
        const L2KMap_EncPathCxt *cxt = L2KMap_GetEncPathCxt(path.c_str());
        const MappedPath *expected = find_expected(table, path);
        FUZZ_CHECK((cxt != nullptr) == (expected != nullptr));
        if (!cxt) continue;
        FUZZ_CHECK(std::string_view(cxt->encoding_path->text, cxt->encoding_path->length) == path);
        for (const std::string &leaf : names) {
            const bool mapped = std::find(expected->leaves.begin(), expected->leaves.end(), leaf) != expected->leaves.end();
            FUZZ_CHECK(L2KMap_IsLeafMappedToKey(cxt, leaf.c_str()) == static_cast<int>(mapped));
        }
    }
    return 0;
}
