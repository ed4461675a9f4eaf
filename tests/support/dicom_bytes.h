#pragma once
// Hand-encoded DICOM bytes for the inputs DCMTK's own writers cannot produce safely: data sets
// nested thousands of levels deep, broken lengths, huge item counts. Explicit VR little endian
// unless a function says otherwise.
#include <cstdint>
#include <string>

namespace zovik::test::bytes {

inline void u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

inline void u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void tag(std::string& out, std::uint16_t group, std::uint16_t element) {
    u16(out, group);
    u16(out, element);
}

constexpr std::uint32_t UNDEFINED = 0xFFFFFFFFu;

// An element with a short (16-bit) length form: AE, CS, DA, LO, PN, SH, UI, US, ...
inline std::string short_element(std::uint16_t g, std::uint16_t e, const char* vr,
                                 std::string value) {
    if (value.size() % 2 != 0) value.push_back(vr[0] == 'U' && vr[1] == 'I' ? '\0' : ' ');
    std::string out;
    tag(out, g, e);
    out.append(vr, 2);
    u16(out, static_cast<std::uint16_t>(value.size()));
    return out + value;
}

// An element with the long form: OB, OW, SQ, UN, UT, ... (length may be UNDEFINED).
inline std::string long_header(std::uint16_t g, std::uint16_t e, const char* vr,
                               std::uint32_t length) {
    std::string out;
    tag(out, g, e);
    out.append(vr, 2);
    u16(out, 0);
    u32(out, length);
    return out;
}

inline std::string item_header(std::uint32_t length) {
    std::string out;
    tag(out, 0xFFFE, 0xE000);
    u32(out, length);
    return out;
}

inline std::string item_end() {
    std::string out;
    tag(out, 0xFFFE, 0xE00D);
    u32(out, 0);
    return out;
}

inline std::string sequence_end() {
    std::string out;
    tag(out, 0xFFFE, 0xE0DD);
    u32(out, 0);
    return out;
}

// `depth` levels of Content Sequence (0040,A730), each with one item holding the next level,
// all of undefined length; the innermost item holds `innermost`.
inline std::string nested_sequences(int depth, const std::string& innermost = {}) {
    std::string out;
    out.reserve(static_cast<std::size_t>(depth) * 36 + innermost.size());
    for (int i = 0; i < depth; ++i) {
        out += long_header(0x0040, 0xA730, "SQ", UNDEFINED);
        out += item_header(UNDEFINED);
    }
    out += innermost;
    for (int i = 0; i < depth; ++i) {
        out += item_end();
        out += sequence_end();
    }
    return out;
}

// The same nesting with defined lengths throughout (built from the inside out).
inline std::string nested_sequences_defined(int depth) {
    std::string inner;
    for (int i = 0; i < depth; ++i) {
        std::string item = item_header(static_cast<std::uint32_t>(inner.size())) + inner;
        inner = long_header(0x0040, 0xA730, "SQ", static_cast<std::uint32_t>(item.size())) + item;
    }
    return inner;
}

// A Basic Grayscale Image Sequence (2020,0110) with one item: an 4 x 2 8-bit MONOCHROME2 image,
// then `extra` inside the same item.
inline std::string grayscale_image_sequence(const std::string& extra = {}) {
    std::string item;
    item += short_element(0x0028, 0x0002, "US", std::string("\x01\x00", 2));
    item += short_element(0x0028, 0x0004, "CS", "MONOCHROME2");
    item += short_element(0x0028, 0x0010, "US", std::string("\x02\x00", 2));
    item += short_element(0x0028, 0x0011, "US", std::string("\x08\x00", 2));
    item += short_element(0x0028, 0x0100, "US", std::string("\x08\x00", 2));
    item += short_element(0x0028, 0x0101, "US", std::string("\x08\x00", 2));
    item += short_element(0x0028, 0x0102, "US", std::string("\x07\x00", 2));
    item += short_element(0x0028, 0x0103, "US", std::string("\x00\x00", 2));
    item += extra;
    std::string pixels;
    for (int i = 0; i < 16; ++i) pixels.push_back(static_cast<char>(i * 16));
    item += long_header(0x7FE0, 0x0010, "OB", static_cast<std::uint32_t>(pixels.size())) + pixels;
    return long_header(0x2020, 0x0110, "SQ", UNDEFINED) + item_header(UNDEFINED) + item +
           item_end() + sequence_end();
}

// A Part 10 file: preamble, "DICM", a meta group naming `transfer_syntax`, then `dataset` (already
// encoded in that syntax).
inline std::string part10(const std::string& dataset,
                          const std::string& transfer_syntax = "1.2.840.10008.1.2.1") {
    std::string meta;
    meta += long_header(0x0002, 0x0001, "OB", 2) + std::string("\x00\x01", 2);
    meta += short_element(0x0002, 0x0002, "UI", "1.2.840.10008.5.1.1.4");
    meta += short_element(0x0002, 0x0003, "UI", "1.2.3.4.5");
    meta += short_element(0x0002, 0x0010, "UI", transfer_syntax);
    std::string group_length = short_element(0x0002, 0x0000, "UL", "");
    group_length.resize(group_length.size() - 2);
    u16(group_length, 4);
    u32(group_length, static_cast<std::uint32_t>(meta.size()));
    return std::string(128, '\0') + "DICM" + group_length + meta + dataset;
}

}  // namespace zovik::test::bytes
