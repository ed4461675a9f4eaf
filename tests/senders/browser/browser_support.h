#pragma once
// Helpers for the tests that drive a real browser: its executable, a display, Base64 images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "senders/browser.h"
#include "senders/page.h"

namespace zovik::test {

// The browser the tests drive; the test is skipped without one or without a display.
inline std::filesystem::path test_browser() {
    auto exe = cdp::find_browser({}, cdp::standard_browser_locations(), nullptr);
    return exe ? *exe : std::filesystem::path();
}

inline bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

#define ZOVIK_REQUIRE_BROWSER()                                                                \
    do {                                                                                       \
        if (::zovik::test::test_browser().empty()) GTEST_SKIP() << "no Chromium installed";    \
        if (!::zovik::test::have_display()) GTEST_SKIP() << "no display (run under xvfb-run)"; \
    } while (0)

// Standard Base64 (as DevTools and data URLs carry images) to bytes.
inline std::string base64_decode(const std::string& b64) {
    static const std::string chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    int val = 0, bits = -8;
    for (unsigned char c : b64) {
        auto pos = chars.find(static_cast<char>(c));
        if (pos == std::string::npos) continue;
        val = (val << 6) + static_cast<int>(pos);
        bits += 6;
        if (bits >= 0) {
            bytes.push_back(static_cast<char>((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return bytes;
}

}  // namespace zovik::test
