#include "ui/views/translate.h"

namespace zovik::ui {

std::string fill_placeholder(std::string text, const std::string& name, const std::string& value) {
    const std::string marker = "{" + name + "}";
    if (const auto at = text.find(marker); at != std::string::npos)
        text.replace(at, marker.size(), value);
    return text;
}

}  // namespace zovik::ui
