/*
 * Speaks the DICOM upper-layer protocol over a plain TCP socket by building each PDU byte by byte.
 * associate() must succeed first: it opens the socket and learns the peer's PDU limit, which
 * send_message() then uses to size its fragments. The echo and N-service methods build a command
 * set and pass it to send_message(), which sends the message and blocks until a reply or a
 * failure. p_data() and send_raw() go round that path, so a caller can choose its own fragments
 * and timing. Network integers in PDU headers are big-endian, while command elements and data sets
 * are little-endian.
 */
#include "tools/raw_pdu_client.h"

#ifndef _WIN32
#include <netinet/tcp.h>
#include <poll.h>
#endif

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace zovik::testing {

namespace {

// Presentation context IDs must be odd in DICOM. associate() proposes these two, and every later
// message has to carry the one whose transfer syntax matches its data set.
constexpr std::uint8_t PRINT_CONTEXT = 1;
constexpr std::uint8_t ECHO_CONTEXT = 3;
constexpr const char* PRINT_META = "1.2.840.10008.5.1.1.9";
constexpr const char* VERIFICATION = "1.2.840.10008.1.1";
constexpr const char* EXPLICIT_LE = "1.2.840.10008.1.2.1";
constexpr const char* IMPLICIT_LE = "1.2.840.10008.1.2";
// Values for command element (0000,0800). The standard reserves 0x0101 for "no data set"; any
// other value tells the receiver to wait for one.
constexpr std::uint16_t DATASET_PRESENT = 0x0000;
constexpr std::uint16_t NO_DATASET = 0x0101;

void be16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

void be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The cast to unsigned char stops bytes of 0x80 and above from being sign-extended into the
// result. Like the other readers it checks no bounds, so callers test the size first. Bytes 00 10
// 00 00 give 1048576.
std::uint32_t read_be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::uint16_t read_be16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) << 8 |
                                      static_cast<unsigned char>(s[at + 1]));
}

std::uint16_t read_le16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at + 1]) << 8 |
                                      static_cast<unsigned char>(s[at]));
}

std::uint32_t read_le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Wraps `body` as an association item: type, a zero byte, a 16-bit length, then the body. The
// length excludes the 4-byte header, and `body` must be under 64 KiB to fit the field. Items nest
// by passing one item's result as another's body.
std::string item(std::uint8_t type, const std::string& body) {
    std::string out;
    out.push_back(static_cast<char>(type));
    out.push_back('\0');
    be16(out, static_cast<std::uint16_t>(body.size()));
    return out + body;
}

// AE titles are fixed 16-byte fields, so longer ones are cut and shorter ones padded with spaces:
// "RAW_SCU" gets nine.
std::string ae(const std::string& title) {
    std::string t = title.substr(0, 16);
    t.resize(16, ' ');
    return t;
}

// Offers exactly one transfer syntax per context, so an accepted context leaves no doubt about the
// encoding to use.
std::string presentation_context(std::uint8_t id, const char* abstract, const char* transfer) {
    std::string body;
    body.push_back(static_cast<char>(id));
    body.append(3, '\0');
    body += item(0x30, abstract);
    body += item(0x40, transfer);
    return item(0x20, body);
}

// One command element in Implicit VR Little Endian.
void element(std::string& out, std::uint16_t e, const std::string& value) {
    std::string v = value;
    // DICOM values have even length. The 17-character Verification UID gets one NUL and is written
    // with length 18.
    if (v.size() % 2 != 0) v.push_back('\0');
    for (std::uint16_t x : {std::uint16_t{0x0000}, e}) {
        out.push_back(static_cast<char>(x & 0xFF));
        out.push_back(static_cast<char>(x >> 8));
    }
    const auto n = static_cast<std::uint32_t>(v.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += v;
}

// Encodes a 16-bit command value in little-endian order: 0x0140 becomes the bytes 40 01.
std::string us(std::uint16_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// The command group with its group length first; `elements` are in ascending tag order.
std::string command_set(const std::vector<std::pair<std::uint16_t, std::string>>& elements) {
    // The body is built first because the group length counts the bytes that follow its own
    // element. For a plain echo that is 26 + 10 + 10 + 10 = 56, and the whole command is 12 + 56 =
    // 68 bytes.
    std::string body;
    for (const auto& [e, v] : elements) element(body, e, v);
    std::string out;
    std::string length(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) length[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    element(out, 0x0000, length);
    return out + body;
}

}  // namespace

RawPduClient::RawPduClient(std::string host, int port, std::string source)
    : host_(std::move(host)), port_(port), source_(std::move(source)) {}

RawPduClient::~RawPduClient() { close(); }

void RawPduClient::set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

void RawPduClient::close() {
    test::close_socket(fd_);
    // Forgetting the descriptor keeps a later close(), such as the destructor's, from closing a
    // number the system may have reused.
    fd_ = test::NO_SOCKET;
}

bool RawPduClient::send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Capping a chunk at 1 MiB keeps the size within int however large the message is. A short
        // send just moves `sent` forward, and the loop continues from there.
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
        const int n = test::send_bytes(fd_, bytes.data() + sent, chunk);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Fills `out` with exactly `n` bytes or returns false. After a failure `out` still has size `n`
// but is only partly filled, and the bytes already taken from the socket are gone, so the read
// cannot be resumed.
bool RawPduClient::read_exact(std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    // The deadline is fixed once per call, so a peer that trickles bytes cannot extend it.
    // read_pdu() calls this for the header and again for the body, and each call gets the full
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (got < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
#ifdef _WIN32
        WSAPOLLFD p{fd_, POLLRDNORM, 0};
        const int ready = ::WSAPoll(&p, 1, static_cast<int>(left.count()));
        if (ready <= 0) return false;
        const int chunk = static_cast<int>(std::min<std::size_t>(n - got, 1 << 20));
        const int r = ::recv(fd_, out.data() + got, chunk, 0);
#else
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
#endif
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

std::string RawPduClient::read_pdu(std::uint8_t& type) {
    type = 0;
    std::string header, body;
    if (!read_exact(header, 6)) return {};
    const std::uint32_t length = read_be32(header, 2);
    // The length comes from the peer, so it is checked against 64 MiB before read_exact()
    // allocates the buffer.
    if (length > (64u << 20) || !read_exact(body, length)) return {};
    // The type is set only once the whole body has arrived. Callers can therefore tell a failure
    // (type 0) from a PDU whose body is really empty.
    type = static_cast<std::uint8_t>(header[0]);
    return body;
}

// On an early error return the socket stays open until close() or the destructor runs. Host and
// source must be numeric IPv4 addresses, since inet_pton does not resolve names.
std::string RawPduClient::associate(const std::string& calling_ae) {
    fd_ = test::open_tcp_socket();
    if (fd_ == test::NO_SOCKET) return "no socket";
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    if (!source_.empty()) {
        // The port stays zero, so the system picks a free local port on the chosen address.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source_.c_str(), &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return "cannot bind " + source_;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port_));
    inet_pton(AF_INET, host_.c_str(), &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "cannot connect";

    std::string user;
    std::string max_length;
    // Announces that this side accepts PDUs of up to 1 MiB, well below the limit read_pdu()
    // enforces.
    be32(max_length, 1u << 20);
    user += item(0x51, max_length);
    user += item(0x52, "1.2.826.0.1.3680043.9.7433.99");
    std::string body;
    be16(body, 1);
    body.append(2, '\0');
    body += ae("ZOVIK_SCP") + ae(calling_ae);
    body.append(32, '\0');
    body += item(0x10, "1.2.840.10008.3.1.1.1");
    body += presentation_context(PRINT_CONTEXT, PRINT_META, EXPLICIT_LE);
    body += presentation_context(ECHO_CONTEXT, VERIFICATION, IMPLICIT_LE);
    body += item(0x50, user);
    // The braces build the string from two characters, which keeps the zero byte; a C string
    // literal would end at it.
    std::string pdu{'\x01', '\0'};
    be32(pdu, static_cast<std::uint32_t>(body.size()));
    if (!send_all(pdu + body)) return "cannot send the A-ASSOCIATE-RQ";

    std::uint8_t type = 0;
    const std::string ac = read_pdu(type);
    if (type == 0x03) return "association rejected";
    if (type != 0x02) return "no A-ASSOCIATE-AC";
    bool print_accepted = false;
    // The variable items start after the fixed fields: 2 bytes of version, 2 reserved, two 16-byte
    // AE titles and 32 reserved bytes make 68. The 6-byte PDU header is already stripped by
    // read_pdu().
    for (std::size_t at = 68; at + 4 <= ac.size();) {
        const auto item_type = static_cast<unsigned char>(ac[at]);
        const std::uint16_t length = read_be16(ac, at + 2);
        // In an accepted-context item the ID is at offset 4 and the result at offset 6, where 0
        // means accepted.
        if (item_type == 0x21 && length >= 4) {
            print_accepted =
                print_accepted ||
                (static_cast<unsigned char>(ac[at + 4]) == PRINT_CONTEXT && ac[at + 6] == '\0');
        } else if (item_type == 0x50) {
            for (std::size_t sub = at + 4; sub + 4 <= at + 4 + length;) {
                const std::uint16_t sub_length = read_be16(ac, sub + 2);
                if (static_cast<unsigned char>(ac[sub]) == 0x51 && sub_length == 4) {
                    const std::uint32_t max = read_be32(ac, sub + 4);
                    // Zero means the peer sets no limit; the default of 16384 then stays in force.
                    if (max != 0) peer_max_pdu_ = max;
                }
                sub += 4 + sub_length;
            }
        }
        at += 4 + length;
    }
    return print_accepted ? "" : "the print context was not accepted";
}

// Sends the whole command, then the data set if there is one, and takes the next complete message
// as the reply. Nothing matches message IDs, so requests have to go one at a time.
RawReply RawPduClient::send_message(std::uint8_t context, const std::string& command,
                                    const std::string& dataset) {
    RawReply reply;
    // Each P-DATA-TF carries one PDV: 4 bytes of length, the context, the control header.
    const std::size_t fragment = std::min<std::size_t>(peer_max_pdu_, 1u << 16) - 6;
    std::string pdu;
    // The 12 extra bytes are the 6-byte PDU header and the 6 bytes in front of the fragment. With
    // a peer limit of 16384 the fragment is 16378 bytes and the PDU length field reads exactly
    // 16384.
    pdu.reserve(fragment + 12);
    auto send_pdvs = [&](const std::string& bytes, bool is_command) {
        std::size_t at = 0;
        // With 16378-byte fragments, 20000 bytes go out as 16378 and then 3622, the second marked
        // last. An exact multiple needs no empty trailer, and empty input still sends one PDV
        // marked last.
        do {
            const std::size_t n = std::min(fragment, bytes.size() - at);
            const bool last = at + n == bytes.size();
            // One buffer for every PDU: a gigabyte sent costs no allocation per fragment.
            pdu.clear();
            pdu.push_back('\x04');
            pdu.push_back('\0');
            be32(pdu, static_cast<std::uint32_t>(n + 6));
            be32(pdu, static_cast<std::uint32_t>(n + 2));
            pdu.push_back(static_cast<char>(context));
            // Bit 0 marks command bytes and bit 1 the last fragment, so a split command carries 1
            // and then 3, a split data set 0 and then 2.
            pdu.push_back(static_cast<char>((is_command ? 1 : 0) | (last ? 2 : 0)));
            pdu.append(bytes, at, n);
            if (!send_all(pdu)) return false;
            at += n;
        } while (at < bytes.size());
        return true;
    };
    if (!send_pdvs(command, true) || (!dataset.empty() && !send_pdvs(dataset, false))) {
        reply.error = "the connection closed while sending";
        return reply;
    }
    std::string response;
    bool command_done = false, expect_data = false, data_done = false;
    // Whether a data set follows is known only after the command is parsed, so the loop condition
    // is checked again after each PDU.
    while (!command_done || (expect_data && !data_done)) {
        std::uint8_t type = 0;
        const std::string pdu = read_pdu(type);
        if (type == 0x07) {
            reply.error = "aborted by the peer";
            return reply;
        }
        if (type != 0x04) {
            reply.error = type == 0 ? "no reply (closed or timed out)" : "unexpected PDU";
            return reply;
        }
        // One PDU may hold several PDVs. A PDV's length includes the context and control bytes, so
        // length 70 means 68 data bytes and the next PDV 74 bytes further on.
        for (std::size_t at = 0; at + 6 <= pdu.size();) {
            const std::uint32_t length = read_be32(pdu, at);
            const auto control = static_cast<unsigned char>(pdu[at + 5]);
            if (control & 1) {
                response.append(pdu, at + 6, length - 2);
                command_done = (control & 2) != 0;
            } else {
                // The reply's data set is dropped and only its end is noted. It is noted even
                // before the command is parsed, because both can arrive in the same PDU.
                data_done = (control & 2) != 0;
            }
            at += 4 + length;
        }
        if (command_done && !expect_data) {
            for (std::size_t at = 0; at + 8 <= response.size();) {
                const std::uint16_t e = read_le16(response, at + 2);
                const std::uint32_t length = read_le32(response, at + 4);
                // If the reply has no status element, `status` keeps 0xFFFF and ok() is false even
                // though the reply was answered.
                if (e == 0x0900 && length == 2) reply.status = read_le16(response, at + 8);
                if (e == 0x0800 && length == 2)
                    expect_data = read_le16(response, at + 8) != NO_DATASET;
                if (e == 0x1000) {
                    reply.affected_instance = response.substr(at + 8, length);
                    // Strips the NUL that pads an odd-length UID, so the result can be compared or
                    // sent again as it is.
                    while (!reply.affected_instance.empty() &&
                           reply.affected_instance.back() == '\0')
                        reply.affected_instance.pop_back();
                }
                at += 8 + length;
            }
        }
    }
    reply.answered = true;
    return reply;
}

// The message ID is used up when the command is built, whether or not it is sent. `extra` is
// appended after the group length was computed and is not counted in it.
std::string RawPduClient::echo_command(const std::string& extra) {
    return command_set({{0x0002, VERIFICATION},
                        {0x0100, us(0x0030)},
                        {0x0110, us(next_message_id_++)},
                        {0x0800, us(NO_DATASET)}}) +
           extra;
}

RawReply RawPduClient::echo() { return send_message(ECHO_CONTEXT, echo_command()); }

RawReply RawPduClient::n_create(const std::string& sop_class, const std::string& instance,
                                const std::string& dataset) {
    std::vector<std::pair<std::uint16_t, std::string>> elements = {
        {0x0002, sop_class},
        {0x0100, us(0x0140)},
        {0x0110, us(next_message_id_++)},
        {0x0800, us(dataset.empty() ? NO_DATASET : DATASET_PRESENT)}};
    // Without an instance UID the element is left out, which leaves the choice to the peer; its
    // UID comes back in `affected_instance`. Appending it last keeps the tags in ascending order.
    if (!instance.empty()) elements.emplace_back(0x1000, instance);
    return send_message(PRINT_CONTEXT, command_set(elements), dataset);
}

// The command always announces a data set, so `dataset` must not be empty: send_message() would
// send none and the peer would wait for it. N-SET and N-ACTION name their target with the
// "requested" elements 0x0003 and 0x1001, where N-CREATE uses the "affected" ones 0x0002 and
// 0x1000.
RawReply RawPduClient::n_set(const std::string& sop_class, const std::string& instance,
                             const std::string& dataset) {
    return send_message(PRINT_CONTEXT,
                        command_set({{0x0003, sop_class},
                                     {0x0100, us(0x0120)},
                                     {0x0110, us(next_message_id_++)},
                                     {0x0800, us(DATASET_PRESENT)},
                                     {0x1001, instance}}),
                        dataset);
}

RawReply RawPduClient::n_action(const std::string& sop_class, const std::string& instance,
                                std::uint16_t action_type, const std::string& dataset) {
    return send_message(PRINT_CONTEXT,
                        command_set({{0x0003, sop_class},
                                     {0x0100, us(0x0130)},
                                     {0x0110, us(next_message_id_++)},
                                     {0x0800, us(dataset.empty() ? NO_DATASET : DATASET_PRESENT)},
                                     {0x1001, instance},
                                     {0x1008, us(action_type)}}),
                        dataset);
}

// Only builds the bytes; send_raw() sends them. It neither splits the fragment nor compares it
// with the peer's limit, and `last` is the caller's word, so a message can be left unfinished on
// purpose. A 10-byte fragment gives PDU length 16, PDV length 12 and 22 bytes in all.
std::string RawPduClient::p_data(std::uint8_t context, const std::string& fragment, bool command,
                                 bool last) {
    std::string pdu{'\x04', '\0'};
    be32(pdu, static_cast<std::uint32_t>(fragment.size() + 6));
    be32(pdu, static_cast<std::uint32_t>(fragment.size() + 2));
    pdu.push_back(static_cast<char>(context));
    pdu.push_back(static_cast<char>((command ? 1 : 0) | (last ? 2 : 0)));
    return pdu + fragment;
}

bool RawPduClient::send_raw(const std::string& bytes) { return send_all(bytes); }

// Any reply that arrives meanwhile is consumed and lost, so read wanted replies first.
bool RawPduClient::closed_by_peer(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
#ifdef _WIN32
        WSAPOLLFD p{fd_, POLLRDNORM, 0};
        const int ready = ::WSAPoll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) return true;
        if (ready == 0) return false;
        const int r = ::recv(fd_, buffer, sizeof buffer, 0);
#else
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;
        if (ready == 0) return false;
        const ssize_t r = ::recv(fd_, buffer, sizeof buffer, 0);
        if (r < 0 && errno == EINTR) continue;
#endif
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // closed. Received data only leads to another round against the same deadline.
        if (r <= 0) return true;
    }
}

bool RawPduClient::release() {
    std::string pdu{'\x05', '\0'};
    be32(pdu, 4);
    pdu.append(4, '\0');
    if (!send_all(pdu)) return false;
    std::uint8_t type = 0;
    // The body is not needed, only the type. A timeout leaves 0, and an abort or a leftover data
    // PDU gives another value, so each of them returns false. The socket stays open either way.
    read_pdu(type);
    return type == 0x06;
}

std::string image_box_modification(std::uint16_t rows, std::uint16_t columns) {
    // Explicit VR needs its own encoder: the two VR letters come after the tag and the length has
    // 16 bits. It adds no padding, so values must already be even, which is why "MONOCHROME2 "
    // ends in a space.
    auto element = [](std::string& out, std::uint16_t g, std::uint16_t e, const char* vr,
                      const std::string& value) {
        for (std::uint16_t x : {g, e}) {
            out.push_back(static_cast<char>(x & 0xFF));
            out.push_back(static_cast<char>(x >> 8));
        }
        out.append(vr, 2);
        const auto n = static_cast<std::uint16_t>(value.size());
        out.push_back(static_cast<char>(n & 0xFF));
        out.push_back(static_cast<char>(n >> 8));
        out += value;
    };
    auto us = [](std::uint16_t v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    };
    // Widening before the multiplication avoids signed int overflow; even 65535 x 65535 fits in 32
    // bits.
    const std::uint32_t bytes = static_cast<std::uint32_t>(rows) * columns;
    std::string out;
    out.reserve(bytes + 256);
    element(out, 0x0028, 0x0002, "US", us(1));
    element(out, 0x0028, 0x0004, "CS", "MONOCHROME2 ");
    element(out, 0x0028, 0x0010, "US", us(rows));
    element(out, 0x0028, 0x0011, "US", us(columns));
    element(out, 0x0028, 0x0100, "US", us(8));
    element(out, 0x0028, 0x0101, "US", us(8));
    element(out, 0x0028, 0x0102, "US", us(7));
    element(out, 0x0028, 0x0103, "US", us(0));
    // (7FE0,0010) OB: two reserved bytes and a 32-bit length.
    out += std::string("\xE0\x7F\x10\x00OB\x00\x00", 8);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bytes >> (8 * i)) & 0xFF));
    // One byte per pixel, all the same grey. A 512 x 512 image gives 262144 pixel bytes after 102
    // bytes of elements and pixel header.
    out.resize(out.size() + bytes, '\x55');
    return out;
}

}  // namespace zovik::testing
