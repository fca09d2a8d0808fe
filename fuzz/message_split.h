// The input format of the decoder fuzz targets: packed telemetry messages
// joined by kMessageSeparator, so that one input drives several decodes on one
// context (fuzz/make_seeds.py writes the seeds in it).
#ifndef IXO_FUZZ_MESSAGE_SPLIT_H
#define IXO_FUZZ_MESSAGE_SPLIT_H

#include <cstddef>
#include <string_view>
#include <vector>

inline constexpr std::string_view kMessageSeparator = "<ixo-next-message>";

// The pieces between separators; an input without one is a single message.
inline std::vector<std::string_view> split_messages(std::string_view input)
{
    std::vector<std::string_view> messages;
    for (;;) {
        const size_t at = input.find(kMessageSeparator);
        messages.push_back(input.substr(0, at));
        if (at == std::string_view::npos) return messages;
        input.remove_prefix(at + kMessageSeparator.size());
    }
}

#endif
