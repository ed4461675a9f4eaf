// The QR image file through which the operator links the phone: each QR payload the engine
// reports is written whole over the previous one.
#include <fmt/format.h>
#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/replace_file.h"
#include "runtime/logger.h"
#include "runtime/text.h"
#include "senders/whatsapp_worker.h"

namespace zovik {

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("whatsapp_worker"); }

// Looks at the first bytes alone: eight for PNG, two for JPEG. The lengths are given explicitly,
// and input shorter than a signature does not match.
bool has_image_signature(std::string_view bytes) {
    static constexpr std::string_view png("\x89PNG\r\n\x1a\n", 8);
    static constexpr std::string_view jpeg("\xff\xd8", 2);
    return bytes.starts_with(png) || bytes.starts_with(jpeg);
}

// Both branches return the decoded bytes and throw the same error for text that is not Base64, so
// the caller needs no platform check.
std::string decode_base64(std::string_view text) {
#ifdef _WIN32
    DWORD size = 0;
    const auto length = static_cast<DWORD>(text.size());
    // The first call has no buffer and only asks for the size needed; the second one decodes.
    if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                              nullptr))
        throw std::runtime_error("invalid Base64 data in the QR data URL");
    std::string decoded(size, '\0');
    if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(decoded.data()), &size, nullptr, nullptr))
        throw std::runtime_error("invalid Base64 data in the QR data URL");
    // The second call stores the number of bytes it wrote in size, and the string is cut to that.
    decoded.resize(size);
    return decoded;
#else
    // Four characters give at most three bytes, and the extra 3 cover the rounding down: 8
    // characters reserve 9 bytes for at most 6.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (!ctx) throw std::runtime_error("out of memory");
    EVP_DecodeInit(ctx);
    int n = 0;
    int tail = 0;
    const int rc = EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                    reinterpret_cast<const unsigned char*>(text.data()),
                                    static_cast<int>(text.size()));
    // After a failed update the final step is skipped and -1 stands in for its result. The context
    // is freed before either result can throw, so an error does not leak it.
    const int fin =
        rc < 0 ? -1 : EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    EVP_ENCODE_CTX_free(ctx);
    if (rc < 0 || fin < 0) throw std::runtime_error("invalid Base64 data in the QR data URL");
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
#endif
}

// Binary mode keeps Windows from translating line ends, which would damage an image.
std::string read_whole(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + text::path_text(p));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Takes image bytes, a "data:image" URL or the path of an existing file. Errors are logged and
// answered with false, and one that occurs before the write leaves the previous image in place.
bool _write_qr_payload(const Json& payload, const std::filesystem::path& dest) {
    try {
        std::string bytes;
        if (payload.is_binary()) {
            const auto& bin = payload.get_binary();
            bytes.assign(bin.begin(), bin.end());
            if (!bytes.empty() && !has_image_signature(bytes)) {
                throw std::runtime_error("the QR bytes are not a PNG or JPEG image");
            }
        } else if (payload.is_string()) {
            const std::string t = text::trim(payload.get<std::string>());
            const auto comma = t.find(',');
            std::error_code ec;
            // What follows the first comma is decoded: "data:image/png;base64,AAAA" passes on
            // "AAAA". Other text is tried as a path, and the error code makes a failed lookup read
            // as "not a file".
            if (t.starts_with("data:image") && comma != std::string::npos) {
                bytes = decode_base64(std::string_view(t).substr(comma + 1));
            } else if (!t.empty() && std::filesystem::is_regular_file(text::to_path(t), ec)) {
                bytes = read_whole(text::to_path(t));
            }
        }
        // Unsupported types, text that is neither form and empty content all end up here with no
        // bytes, so an empty file does not replace the QR image.
        if (bytes.empty()) {
            log()->warn("Unsupported WhatsApp QR payload type: {}", payload.type_name());
            return false;
        }
        std::string error;
        // The failure text is thrown so that it is logged by the same handler as the decoding
        // errors.
        if (!platform::write_file_atomic(dest, bytes, &error)) throw std::runtime_error(error);
        return true;
    } catch (const std::exception& e) {
        log_with_trace(*log(), spdlog::level::err,
                       fmt::format("Failed to write WhatsApp QR: {}", e.what()));
        return false;
    }
}

}  // namespace zovik
