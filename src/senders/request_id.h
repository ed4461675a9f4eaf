#pragma once
// Request ids of the WhatsApp worker protocol and the panel's request files.
#include <string>
#include <string_view>

namespace zovik {

// 32 lowercase hexadecimal characters: a random version-4 UUID without its dashes.
std::string new_request_id();

// True for text of exactly that form (any version), so that it can safely name a file.
bool is_request_id(std::string_view text);

}  // namespace zovik
