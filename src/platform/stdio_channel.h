#pragma once
// A line protocol with the parent process over this process's standard input and output. Taking
// the channel moves both streams to private descriptors and points standard output at standard
// error, so console lines written later (by this program or by a child it starts) never mix
// into the protocol.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zovik::platform {

class StdioChannel {
  public:
    // Takes the standard streams; absent when they cannot be moved.
    static std::optional<StdioChannel> take(std::string* error = nullptr);

    StdioChannel(StdioChannel&&) noexcept;
    StdioChannel& operator=(StdioChannel&&) noexcept;
    ~StdioChannel();

    // Blocks for the next line (without its line end); absent once the parent closed its end.
    // One reader thread at a time.
    std::optional<std::string> read_line();
    // Writes `line` + "\n" in one go; false when the parent has closed its end. Safe to call from
    // one writer thread while another thread reads.
    bool write_line(std::string_view line);

  private:
    struct Impl;
    explicit StdioChannel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zovik::platform
