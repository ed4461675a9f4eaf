// System-independent parts of child processes.
#include "platform/process.h"

namespace zovik::platform {

std::string substitute_pipe_placeholders(const std::string& arg,
                                         const std::vector<std::string>& values) {
    const std::string marker = EXTRA_PIPE_PLACEHOLDER;
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t at = arg.find(marker, pos);
        // Without a marker or its closing brace the loop ends, and the rest is copied as it
        // stands.
        size_t close = at == std::string::npos ? at : arg.find('}', at);
        if (close == std::string::npos) break;
        out.append(arg, pos, at - pos);
        const std::string number = arg.substr(at + marker.size(), close - at - marker.size());
        // Starts out of range, so text that is not a number of at most five digits keeps its
        // placeholder; the length limit also keeps stoul from throwing.
        size_t index = values.size();
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
            number.size() < 6)
            index = std::stoul(number);
        // With values "3" and "4", "{pipe:1}" becomes "4" and "{pipe:7}" stays.
        if (index < values.size())
            out += values[index];
        else
            out.append(arg, at, close + 1 - at);
        pos = close + 1;
    }
    out.append(arg, pos, std::string::npos);
    return out;
}

}  // namespace zovik::platform
