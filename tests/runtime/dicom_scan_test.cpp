/*
 * Feeds hand-built DICOM byte strings to the scanner and checks the verdict it gives on each. The
 * helpers build nested sequences, long item lists and pixel fragments in several encodings; a
 * table pairs such bytes with an encoding and an expected status, and one parameterised test runs
 * every row through scan_dataset. Two more tests check that a very deep dataset is abandoned early
 * and that scan_file_bytes picks the encoding by itself.
 */
#include "runtime/dicom_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dicom_bytes.h"

namespace zovik::dicom {
namespace {

namespace b = zovik::test::bytes;

// The dictionary of these tests: Content Sequence is a sequence, odd groups are unknown.
TagKind test_dictionary(std::uint16_t group, std::uint16_t element) {
    if (group == 0x0040 && element == 0xA730) return TagKind::Sequence;
    return group % 2 == 1 ? TagKind::Unknown : TagKind::NotSequence;
}

// Implicit VR little endian: tag, 32-bit length, value.
std::string implicit_nested(int depth, std::uint16_t group, std::uint16_t element) {
    std::string inner;
    for (int i = 0; i < depth; ++i) {
        // Built from the inside out: each round wraps the bytes so far in an item and that item in
        // a sequence, so both lengths are known when they are written. A level adds 16 bytes: at
        // depth 2 the inner sequence takes 16, the outer item's length is 16 and the outer
        // sequence's length is 24.
        std::string item = b::item_header(static_cast<std::uint32_t>(inner.size())) + inner;
        std::string sq;
        b::tag(sq, group, element);
        b::u32(sq, static_cast<std::uint32_t>(item.size()));
        inner = sq + item;
    }
    return inner;
}

// Explicit VR with undefined lengths: all levels are opened first and then closed, and each close
// writes the item delimiter before the sequence delimiter because the item is the inner one.
std::string big_endian_nested(int depth) {
    std::string out;
    auto be_tag = [&](std::uint16_t g, std::uint16_t e) {
        for (std::uint16_t v : {g, e}) {
            out.push_back(static_cast<char>(v >> 8));
            out.push_back(static_cast<char>(v & 0xFF));
        }
    };
    for (int i = 0; i < depth; ++i) {
        be_tag(0x0040, 0xA730);
        // The explicit size keeps the two zero bytes after SQ, which would otherwise end the
        // string.
        out += std::string("SQ\0\0\xFF\xFF\xFF\xFF", 8);
        be_tag(0xFFFE, 0xE000);
        out += "\xFF\xFF\xFF\xFF";
    }
    for (int i = 0; i < depth; ++i) {
        be_tag(0xFFFE, 0xE00D);
        out += std::string(4, '\0');
        be_tag(0xFFFE, 0xE0DD);
        out += std::string(4, '\0');
    }
    return out;
}

// Each item holds one UI element, so 3000 items give 3000 data elements, still under the limit of
// 5000 the table test sets. The TooManyElements verdict therefore needs item headers or delimiters
// to count too. With 1000 items, counting header, element and delimiter plus the sequence's own
// header and end gives 3002, which stays within the limit.
std::string many_items(int count) {
    std::string items;
    for (int i = 0; i < count; ++i) {
        items += b::item_header(b::UNDEFINED) + b::short_element(0x0008, 0x1155, "UI", "1.2.3") +
                 b::item_end();
    }
    return b::long_header(0x2010, 0x0510, "SQ", b::UNDEFINED) + items + b::sequence_end();
}

// The items of encapsulated pixel data hold raw bytes, not elements: first an empty offset table,
// then a fragment of 4 bytes that must be stepped over, not read as a tag.
std::string encapsulated_pixels() {
    return b::long_header(0x7FE0, 0x0010, "OB", b::UNDEFINED) + b::item_header(0) +
           b::item_header(4) + "\x01\x02\x03\x04" + b::sequence_end();
}

struct Case {
    const char* name;
    std::string bytes;
    Encoding encoding;
    ScanStatus expected;
};

class ScanCases : public ::testing::TestWithParam<Case> {};

TEST_P(ScanCases, GiveTheExpectedVerdict) {
    const Case& c = GetParam();
    MemorySource source(c.bytes);
    ScanLimits limits;
    limits.max_elements = 5000;
    const ScanResult r = scan_dataset(source, c.encoding, &test_dictionary, limits);
    EXPECT_EQ(r.status, c.expected) << r.message;
    // The message is empty exactly when ok() is true. Truncated data still count as parse_safe,
    // unlike the other failures.
    EXPECT_EQ(r.ok(), r.message.empty());
    EXPECT_EQ(r.parse_safe(), c.expected == ScanStatus::Ok || c.expected == ScanStatus::Truncated);
}

// Cases at 64 and 65 levels pin the depth limit from both sides. In the undefined-length OB case
// the outer element is one level, and the 64 sequences inside bring it to 65. In
// child_longer_than_its_item the item has length 8 while its child takes 8 header bytes plus 8
// value bytes; the bytes are all present, so the verdict is Malformed, not Truncated.
const Case CASES[] = {
    {"flat", b::short_element(0x0010, 0x0020, "LO", "PID") + b::grayscale_image_sequence(),
     Encoding::ExplicitLittle, ScanStatus::Ok},
    {"empty", "", Encoding::ExplicitLittle, ScanStatus::Ok},
    {"depth_64_undefined", b::nested_sequences(64), Encoding::ExplicitLittle, ScanStatus::Ok},
    {"depth_65_undefined", b::nested_sequences(65), Encoding::ExplicitLittle, ScanStatus::TooDeep},
    {"depth_6000_inside_image_item", b::grayscale_image_sequence(b::nested_sequences(6000)),
     Encoding::ExplicitLittle, ScanStatus::TooDeep},
    {"depth_64_defined", b::nested_sequences_defined(64), Encoding::ExplicitLittle, ScanStatus::Ok},
    {"depth_65_defined", b::nested_sequences_defined(65), Encoding::ExplicitLittle,
     ScanStatus::TooDeep},
    {"implicit_dictionary_sequence", implicit_nested(65, 0x0040, 0xA730), Encoding::ImplicitLittle,
     ScanStatus::TooDeep},
    {"implicit_private_tag_holding_items", implicit_nested(65, 0x0009, 0x1010),
     Encoding::ImplicitLittle, ScanStatus::TooDeep},
    {"implicit_shallow", implicit_nested(3, 0x0040, 0xA730), Encoding::ImplicitLittle,
     ScanStatus::Ok},
    {"implicit_undefined_length_is_a_sequence",
     [] {
         std::string out;
         for (int i = 0; i < 65; ++i) {
             // test_dictionary calls this tag NotSequence, so only the undefined length can make
             // it a sequence.
             b::tag(out, 0x0008, 0x1140);
             b::u32(out, b::UNDEFINED);
             out += b::item_header(b::UNDEFINED);
         }
         for (int i = 0; i < 65; ++i) out += b::item_end() + b::sequence_end();
         return out;
     }(),
     Encoding::ImplicitLittle, ScanStatus::TooDeep},
    {"big_endian_deep", big_endian_nested(65), Encoding::ExplicitBig, ScanStatus::TooDeep},
    {"big_endian_shallow", big_endian_nested(5), Encoding::ExplicitBig, ScanStatus::Ok},
    {"un_of_undefined_length_reads_as_implicit",
     [] {
         std::string inner = implicit_nested(65, 0x0040, 0xA730);
         return b::long_header(0x0009, 0x1010, "UN", b::UNDEFINED) + b::item_header(b::UNDEFINED) +
                inner + b::item_end() + b::sequence_end();
     }(),
     Encoding::ExplicitLittle, ScanStatus::TooDeep},
    {"encapsulated_pixel_fragments", encapsulated_pixels(), Encoding::ExplicitLittle,
     ScanStatus::Ok},
    {"undefined_length_ob_outside_pixel_data_counts_as_a_sequence",
     b::long_header(0x0011, 0x1010, "OB", b::UNDEFINED) + b::item_header(b::UNDEFINED) +
         b::nested_sequences(64) + b::item_end() + b::sequence_end(),
     Encoding::ExplicitLittle, ScanStatus::TooDeep},
    {"item_count_within_limit", many_items(1000), Encoding::ExplicitLittle, ScanStatus::Ok},
    {"item_count_beyond_limit", many_items(3000), Encoding::ExplicitLittle,
     ScanStatus::TooManyElements},
    {"unknown_vr", std::string("\x10\x00\x20\x00ZZ\x02\x00XY", 10), Encoding::ExplicitLittle,
     ScanStatus::Malformed},
    {"truncated_value", b::short_element(0x0010, 0x0020, "LO", "PATIENT").substr(0, 10),
     Encoding::ExplicitLittle, ScanStatus::Truncated},
    {"unclosed_sequence", b::nested_sequences(3).substr(0, 40), Encoding::ExplicitLittle,
     ScanStatus::Truncated},
    {"child_longer_than_its_item",
     b::long_header(0x0040, 0xA730, "SQ", 16) + b::item_header(8) +
         b::short_element(0x0010, 0x0020, "LO", "TOOLONG!"),
     Encoding::ExplicitLittle, ScanStatus::Malformed},
    {"item_at_top_level", b::item_header(0), Encoding::ExplicitLittle, ScanStatus::Malformed},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScanCases, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DicomScan, DeepNestingIsRefusedAtTheLimitWithoutWalkingTheRest) {
    const std::string deep = b::nested_sequences(10000);
    MemorySource source(deep);
    const ScanResult r = scan_dataset(source, Encoding::ExplicitLittle, &test_dictionary);
    EXPECT_EQ(r.status, ScanStatus::TooDeep);
    EXPECT_NE(r.message.find("64 levels"), std::string::npos) << r.message;
    // The reported depth is the limit itself, not the level that broke it. A count under 200 shows
    // that the scan gave up near level 65 of 10000 and did not read the rest.
    EXPECT_EQ(r.depth, 64);
    EXPECT_LT(r.elements, 200u);
}

TEST(DicomScan, FilesAreReadFromTheirMetaGroupsTransferSyntax) {
    struct FileCase {
        const char* name;
        std::string bytes;
        ScanStatus expected;
    };
    const std::string implicit_deep = implicit_nested(65, 0x0040, 0xA730);
    // The two cases without a preamble have no meta group to name a transfer syntax, so explicit
    // and implicit VR must be told apart from the bytes themselves.
    const FileCase cases[] = {
        {"part10_explicit_deep", b::part10(b::nested_sequences(65)), ScanStatus::TooDeep},
        {"part10_explicit_fine", b::part10(b::grayscale_image_sequence()), ScanStatus::Ok},
        // Read as explicit VR this would be an unknown VR: the meta group decides.
        {"part10_implicit_deep", b::part10(implicit_deep, "1.2.840.10008.1.2"),
         ScanStatus::TooDeep},
        {"no_preamble_explicit_deep", b::nested_sequences(65), ScanStatus::TooDeep},
        {"no_preamble_implicit_deep", implicit_deep, ScanStatus::TooDeep},
        {"deflated_without_inflater", b::part10("xx", "1.2.840.10008.1.2.1.99"),
         ScanStatus::Malformed},
    };
    for (const auto& c : cases) {
        MemorySource source(c.bytes);
        const ScanResult r = scan_file_bytes(source, &test_dictionary, {});
        EXPECT_EQ(r.status, c.expected) << c.name << ": " << r.message;
    }
}

}  // namespace
}  // namespace zovik::dicom
