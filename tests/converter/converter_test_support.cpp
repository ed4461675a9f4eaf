/*
 * Builds DICOM inputs from plain numbers and reads conversion results back into plain structs. On
 * the way in, an ImageSpec is packed into pixel bytes, put into a data set or sequence item and
 * saved. On the way out, JPEGs are decoded in process with libjpeg, while PDFs go through
 * command-line tools whose printed output is parsed or returned. A static object redirects the
 * home and temporary folders before main, and the per-test folders are created below it.
 */
#include "converter_test_support.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "test_support.h"

namespace zovik::testing {
namespace fs = std::filesystem;

namespace {

struct TestRoot {
    // Declared before root because members are initialised in declaration order and root takes its
    // path from dir.
    test::TempDir dir{"zovik_converter_test"};
    fs::path root = dir.path();
    TestRoot() {
        fs::create_directories(root / "home");
        fs::create_directories(root / "tmp");
        test::use_private_home(root / "home", root / "tmp");
    }
};

// The function-local static is built on the first call, whether that comes from root_ready or from
// another source file's static initialiser, so no caller sees it unbuilt.
TestRoot& root_instance() {
    static TestRoot r;
    return r;
}
// Runs before main, so the data locations resolve into the private folders.
const bool root_ready = (root_instance(), true);

// Turns the interleaved values into Pixel Data bytes in three steps: reorder to planes if asked,
// move each value to its bit position, then write it out low byte first. The result always has an
// even length.
std::vector<std::uint8_t> pack(const ImageSpec& s) {
    const std::size_t plane = std::size_t(s.rows) * s.columns;
    const std::size_t frame = plane * s.samples;
    const std::size_t cells = frame * s.frames;
    EXPECT_EQ(s.values.size(), cells) << "ImageSpec values do not match its shape";
    std::vector<std::uint64_t> ordered(cells, 0);
    // A wrong number of values is already reported above without stopping; the smaller bound keeps
    // the copy inside both vectors, and cells without a value stay 0.
    for (std::size_t l = 0; l < std::min(cells, s.values.size()); ++l) {
        std::size_t p = l;
        if (s.planar && s.samples > 1) {
            const std::size_t f = l / frame, rem = l % frame;
            // Frame start, plus whole planes for the sample, plus the pixel's place in its plane.
            // With 1 row, 2 columns and 3 samples, value 4 (second pixel, second sample) goes to 0
            // + 1 * 2 + 1 = 3.
            p = f * frame + (rem % s.samples) * plane + rem / s.samples;
        }
        ordered[p] = static_cast<std::uint64_t>(s.values[l]);
        // Masking first drops the sign extension of negative values, which would otherwise fill
        // the bits above High Bit. With 12 bits stored and High Bit 15 the shift is 4, so -1
        // becomes 0xFFF and then 0xFFF0.
        if (s.high_bit)  // the stored bits sit below High Bit; the bits under them stay 0
            ordered[p] = (ordered[p] & ((std::uint64_t{1} << s.bits_stored) - 1))
                         << (*s.high_bit + 1u - s.bits_stored);
    }
    std::vector<std::uint8_t> bytes;
    // Single-bit pixels fill each byte from its lowest bit and run on across rows and frames
    // without padding: 9 pixels take 2 bytes, the last one in bit 0 of the second.
    if (s.bits_allocated == 1) {
        bytes.assign((cells + 7) / 8, 0);
        for (std::size_t i = 0; i < cells; ++i)
            if (ordered[i] & 1) bytes[i / 8] |= std::uint8_t(1u << (i % 8));
    } else {
        const std::size_t n = s.bits_allocated / 8;
        for (std::uint64_t v : ordered)
            for (std::size_t b = 0; b < n; ++b) bytes.push_back(std::uint8_t(v >> (8 * b)));
    }
    // DICOM values have even length; the padding also lets put_image divide the size by 2 without
    // losing a byte.
    if (bytes.size() % 2) bytes.push_back(0);
    return bytes;
}

}  // namespace

const fs::path& test_root() { return root_instance().root; }

fs::path fresh_dir(const std::string& name) {
    // One counter serves every name, so two calls with the same name still get different folders.
    static int counter = 0;
    fs::path d = test_root() / (name + "_" + std::to_string(counter++));
    fs::create_directories(d);
    return d;
}

void put_image(DcmItem& item, const ImageSpec& s) {
    item.putAndInsertUint16(DCM_Rows, s.rows);
    item.putAndInsertUint16(DCM_Columns, s.columns);
    item.putAndInsertUint16(DCM_SamplesPerPixel, s.samples);
    item.putAndInsertUint16(DCM_BitsAllocated, s.bits_allocated);
    item.putAndInsertUint16(DCM_BitsStored, s.bits_stored);
    item.putAndInsertUint16(DCM_HighBit, s.high_bit.value_or(std::uint16_t(s.bits_stored - 1)));
    item.putAndInsertUint16(DCM_PixelRepresentation, s.is_signed ? 1 : 0);
    item.putAndInsertString(DCM_PhotometricInterpretation, s.photometric.c_str());
    if (s.samples > 1) item.putAndInsertUint16(DCM_PlanarConfiguration, s.planar ? 1 : 0);
    if (s.frames > 1) item.putAndInsertString(DCM_NumberOfFrames, std::to_string(s.frames).c_str());
    if (s.window_center) item.putAndInsertString(DCM_WindowCenter, s.window_center->c_str());
    if (s.window_width) item.putAndInsertString(DCM_WindowWidth, s.window_width->c_str());
    if (s.rescale_intercept)
        item.putAndInsertString(DCM_RescaleIntercept, s.rescale_intercept->c_str());
    if (s.rescale_slope) item.putAndInsertString(DCM_RescaleSlope, s.rescale_slope->c_str());
    const std::vector<std::uint8_t> bytes = pack(s);
    // Up to 8 bits allocated the data goes in as bytes, above that as 16-bit words. The copy into
    // words restores the values on a little-endian host, because pack() puts the low byte first.
    if (s.bits_allocated <= 8) {
        item.putAndInsertUint8Array(DCM_PixelData, bytes.data(),
                                    static_cast<unsigned long>(bytes.size()));
    } else {
        std::vector<std::uint16_t> words(bytes.size() / 2);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        item.putAndInsertUint16Array(DCM_PixelData, words.data(),
                                     static_cast<unsigned long>(words.size()));
    }
}

std::unique_ptr<DcmDataset> make_image_dataset(const ImageSpec& spec) {
    auto ds = std::make_unique<DcmDataset>();
    ds->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.1.123456789012");
    put_image(*ds, spec);
    return ds;
}

ImageSpec ramp_image(std::uint16_t rows, std::uint16_t columns, std::uint16_t bits_stored) {
    ImageSpec s;
    s.rows = rows;
    s.columns = columns;
    s.bits_allocated = bits_stored > 8 ? 16 : 8;
    s.bits_stored = bits_stored;
    // The ramp restarts at 0 after the largest stored value: 8-bit data runs 0 to 255 and then
    // wraps, 12-bit data wraps only after 4096 pixels.
    for (std::size_t i = 0; i < std::size_t(rows) * columns; ++i)
        s.values.push_back(std::int64_t(i % (1u << bits_stored)));
    return s;
}

void save_dicom(DcmDataset& dataset, const fs::path& path, E_TransferSyntax xfer, bool part10) {
    OFCondition st;
    // Without the file header nothing in the file names its transfer syntax, so a reader has to
    // work it out from the data.
    if (part10) {
        DcmFileFormat ff(&dataset);
        st = ff.saveFile(path.c_str(), xfer);
    } else {
        st = dataset.saveFile(path.c_str(), xfer);
    }
    ASSERT_TRUE(st.good()) << st.text();
}

platform::CommandResult run_tool(const std::vector<std::string>& argv) {
    return platform::run_command(argv, std::chrono::seconds(60));
}

namespace {
struct ReadError {
    // Must stay the first member: read_error_exit gets a pointer to mgr and casts it back to the
    // whole ReadError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
// libjpeg does not expect error_exit to return, and its default handler ends the process. The jump
// goes back to the setjmp in decode_jpeg instead.
void read_error_exit(j_common_ptr c) {
    std::longjmp(reinterpret_cast<ReadError*>(c->err)->jump, 1);
}

bool decode_jpeg(const std::string& data, DecodedJpeg& out) {
    jpeg_decompress_struct cinfo;
    ReadError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = read_error_exit;
    // Reached a second time, with a nonzero value, when a later libjpeg call fails. The fields of
    // out filled up to then keep their values.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    jpeg_read_header(&cinfo, TRUE);
    out.components = cinfo.num_components;
    out.progressive = cinfo.progressive_mode;
    out.all_components_full_resolution = true;
    for (int c = 0; c < cinfo.num_components; ++c)
        if (cinfo.comp_info[c].h_samp_factor != 1 || cinfo.comp_info[c].v_samp_factor != 1)
            out.all_components_full_resolution = false;
    if (const JQUANT_TBL* table = cinfo.quant_tbl_ptrs[0])
        out.luminance_table.assign(std::begin(table->quantval), std::end(table->quantval));
    // Has to come after jpeg_read_header, which sets the default output colour space, and before
    // jpeg_start_decompress, which acts on it. The 3 bytes per pixel below depend on it.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out.width = cinfo.output_width;
    out.height = cinfo.output_height;
    out.pixels.resize(out.width * out.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.pixels.data() + cinfo.output_scanline * out.width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}
}  // namespace

DecodedJpeg read_jpeg(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    DecodedJpeg out;
    EXPECT_TRUE(decode_jpeg(ss.str(), out)) << "not a readable JPEG: " << path;
    return out;
}

std::vector<PdfImageInfo> pdf_images(const fs::path& path) {
    const auto r = run_tool({"pdfimages", "-list", path.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<PdfImageInfo> rows;
    std::istringstream lines(r.out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        if (n++ < 2) continue;  // the two heading lines
        std::istringstream f(line);
        PdfImageInfo info;
        int num = 0;
        std::string type;
        // Columns are read by position; num, type, comp and bpc serve only to step over their
        // fields. A line with too few columns leaves the stream failed and is dropped.
        f >> info.page >> num >> type >> info.width >> info.height >> info.color;
        std::string comp, bpc;
        f >> comp >> bpc >> info.encoding;
        if (f) rows.push_back(info);
    }
    return rows;
}

std::string qpdf_problems(const fs::path& path) {
    const auto r = run_tool({"qpdf", "--check", path.string()});
    // Exit code 0 alone is not enough: the success sentence must be there and stderr must be
    // empty, so warnings count as problems too.
    if (r.exit_code == 0 &&
        r.out.find("No syntax or stream encoding errors found") != std::string::npos &&
        r.err.empty())
        return {};
    return "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err;
}

std::string pdf_info(const fs::path& path) { return run_tool({"pdfinfo", path.string()}).out; }

std::string pdf_fonts(const fs::path& path) { return run_tool({"pdffonts", path.string()}).out; }

std::string pdf_text(const fs::path& path) {
    // The final "-" sends the text to stdout; without it pdftotext would write a .txt file beside
    // the PDF, into the folder whose contents tests may list.
    return run_tool({"pdftotext", "-enc", "UTF-8", path.string(), "-"}).out;
}

}  // namespace zovik::testing
