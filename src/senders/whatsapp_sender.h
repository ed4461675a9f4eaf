#pragma once
// What the dispatcher needs of the WhatsApp channel: whether its worker is up, and a blocking
// send of one file to one address.
#include <filesystem>
#include <string>

namespace zovik {

class WhatsAppSender {
  public:
    virtual ~WhatsAppSender() = default;
    virtual bool is_ready() const = 0;
    // True when the worker reports the file sent.
    virtual bool send_file(const std::string& address, const std::filesystem::path& file,
                           const std::string& caption) = 0;
};

}  // namespace zovik
