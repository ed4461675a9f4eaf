/*
 * Makes random request ids and checks text for their form. The generator and the check must agree
 * on length and alphabet, or new ids would be refused.
 */
#include "senders/request_id.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <random>

namespace zovik {

std::string new_request_id() {
    static std::mutex mutex;
    // Seeded once, on the first call; later calls only advance it.
    static std::mt19937_64 engine{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    std::array<std::uint8_t, 16> bytes{};
    {
        // The engine's state is shared by all threads.
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            std::uint64_t v = engine();
            for (std::size_t j = 0; j < 8; ++j)
                bytes[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
        }
    }
    // For example 0xAB becomes 0x4B, so the 13th character is 4.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (std::uint8_t b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0F]);
    }
    return out;
}

bool is_request_id(std::string_view text) {
    // Empty text fails here too.
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace zovik
