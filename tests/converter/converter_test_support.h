#pragma once
// Shared pieces of the converter tests: a private HOME and TMPDIR for the test process, image
// data sets built in memory, external tools, and readers for the JPG and PDF outputs.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dctk.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "converter/rgb_image.h"
#include "platform/run_command.h"

namespace zovik::testing {

// The process's private data folders: HOME and TMPDIR (and on Windows TEMP and LOCALAPPDATA)
// point below this folder from static
// initialisation on, before anything resolves the data locations.
const std::filesystem::path& test_root();

struct ImageSpec {
    std::uint16_t rows = 1;
    std::uint16_t columns = 1;
    int frames = 1;
    std::uint16_t samples = 1;
    std::uint16_t bits_allocated = 16;
    std::uint16_t bits_stored = 16;
    bool is_signed = false;
    bool planar = false;  // values are given interleaved; they are stored plane by plane
    std::string photometric = "MONOCHROME2";
    std::optional<std::uint16_t> high_bit;  // default bits_stored - 1; values are shifted up
    std::vector<std::int64_t> values;       // frames x rows x columns x samples, row-major
    std::optional<std::string> window_center;
    std::optional<std::string> window_width;
    std::optional<std::string> rescale_intercept;
    std::optional<std::string> rescale_slope;
};

// Puts the image pixel module of `spec` (and its window, when set) into `item`.
void put_image(DcmItem& item, const ImageSpec& spec);
std::unique_ptr<DcmDataset> make_image_dataset(const ImageSpec& spec);
// A ramp image of the given size: value (r * columns + c) % (1 << bits_stored).
ImageSpec ramp_image(std::uint16_t rows, std::uint16_t columns, std::uint16_t bits_stored = 12);

// Writes the data set as a Part 10 file (or as a bare data set without the file header).
void save_dicom(DcmDataset& dataset, const std::filesystem::path& path,
                E_TransferSyntax xfer = EXS_LittleEndianExplicit, bool part10 = true);

platform::CommandResult run_tool(const std::vector<std::string>& argv);

struct DecodedJpeg {
    std::size_t width = 0, height = 0;
    int components = 0;
    bool progressive = false;
    bool all_components_full_resolution = false;  // 4:4:4
    std::vector<int> luminance_table;             // quantisation table 0, natural order
    std::vector<std::uint8_t> pixels;             // RGB
};
DecodedJpeg read_jpeg(const std::filesystem::path& path);

struct PdfImageInfo {
    int page = 0;
    std::size_t width = 0, height = 0;
    std::string color, encoding;
};
// `pdfimages -list` rows.
std::vector<PdfImageInfo> pdf_images(const std::filesystem::path& path);
// Runs `qpdf --check`; empty when the file is clean, else the tool's output.
std::string qpdf_problems(const std::filesystem::path& path);
std::string pdf_info(const std::filesystem::path& path);
std::string pdf_text(const std::filesystem::path& path);
// `pdffonts` rows: name, type, encoding, embedded, subset, ToUnicode, object.
std::string pdf_fonts(const std::filesystem::path& path);

#ifndef _WIN32
// Restricts the size of files this process may write while it lives (a full disk, in effect);
// writes beyond the limit fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit previous_{};
    void (*previous_signal_)(int) = nullptr;
};
#endif

// A fresh folder below test_root() for one test.
std::filesystem::path fresh_dir(const std::string& name);

}  // namespace zovik::testing
