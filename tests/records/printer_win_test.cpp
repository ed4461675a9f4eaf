// Printing on Windows draws the image on the named printer itself: a printer that cannot be
// opened is reported by its exact name and nothing is sent to another printer instead.
#include "records/printer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "records_test_support.h"

using namespace zovik;
namespace fs = std::filesystem;

namespace {

// A 3 x 2 pixel, 24-bit BMP (wider than high: printed in landscape).
void write_bmp(const fs::path& p) {
    const int w = 3, h = 2, row = 12;  // rows padded to 4 bytes
    const std::uint32_t data = row * h, file = 54 + data;
    std::vector<unsigned char> b(file, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, file);
    put32(10, 54);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    b[26] = 1;
    b[28] = 24;
    put32(34, data);
    for (std::uint32_t i = 54; i < file; ++i) b[i] = 0x80;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                             static_cast<std::streamsize>(b.size()));
}

std::string utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

TEST(WindowsPrinting, AFailingNamedPrinterIsReportedAndNeverReplaced) {
    const test::TempDir dir;
    const fs::path image = dir / "film.jpg";
    write_bmp(image);
    const fs::path not_image = dir / "notes.jpg";
    std::ofstream(not_image) << "not an image";
    struct Case {
        fs::path file;
        std::string printer;
        std::string error;
    };
    const Case cases[] = {
        {image, "\\\\NO-SERVER\\HP LaserJet (2nd)",
         "cannot open the printer \"\\\\NO-SERVER\\HP LaserJet (2nd)\""},
        {image, "\xd8\xb7\xd8\xa7\xd8\xa8\xd8\xb9\xd8\xa9 \xd8\xa7\xd9\x84\xd8\xa3\xd8\xb4\xd8\xb9\xd8\xa9",
         "cannot open the printer \"\xd8\xb7\xd8\xa7\xd8\xa8\xd8\xb9\xd8\xa9 \xd8\xa7\xd9\x84\xd8\xa3"
         "\xd8\xb4\xd8\xb9\xd8\xa9\""},
        {not_image, "Any Printer", "the file is not an image that can be printed"},
    };
    for (const auto& c : cases) {
        test::LogCapture log("records.printer");
        EXPECT_FALSE(print_file(utf8(c.file), c.printer)) << c.printer;
        // One line, the failure on that printer: no other printer or program was tried.
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << log.dump();
        EXPECT_EQ(lines[0].rfind("Print failed for " + utf8(c.file) + ": " + c.error, 0), 0u)
            << lines[0];
    }
}

}  // namespace
