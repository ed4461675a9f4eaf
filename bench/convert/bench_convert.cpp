// Converts one 2048 x 2560 12-bit image to JPG + PDF and compares it, in the same run, with the
// floor for the same pixels: DCMTK decode + libjpeg-turbo encode + deflate of the RGB page image,
// each done once with no extra copies. Then converts the largest images the converter accepts
// (a grey and a colour frame of 100 megapixels) and prints their peak memory beside the RGB page
// they write. Every variant runs in its own child process so that its peak memory (ru_maxrss) is
// its own.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <jpeglib.h>
#include <libdeflate.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "converter/dicom_converter.h"
#include "converter/film_compose.h"
#include "converter/pixels.h"
#include "runtime/config.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Default frame size and run count. write_source and floor_once both fall back to these rows and
// columns, so the file and the floor agree on its size as long as neither is given its own.
constexpr int kRows = 2560, kCols = 2048, kIterations = 10;

// A 12-bit grey image with smooth anatomy-like structure and noise, put into `item`.
void put_ct_like(DcmItem& item, int rows, int cols, unsigned seed) {
    item.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(rows));
    item.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(cols));
    item.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    item.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    item.putAndInsertUint16(DCM_BitsAllocated, 16);
    item.putAndInsertUint16(DCM_BitsStored, 12);
    item.putAndInsertUint16(DCM_HighBit, 11);
    item.putAndInsertUint16(DCM_PixelRepresentation, 0);
    // With a linear window of centre 2048 and width 3000, stored values from about 548 to 3547
    // spread over the grey scale, and values outside turn black or white.
    item.putAndInsertString(DCM_WindowCenter, "2048");
    item.putAndInsertString(DCM_WindowWidth, "3000");
    // Widening rows before the multiplication keeps the product in size_t instead of int.
    std::vector<Uint16> px(std::size_t(rows) * cols);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 25);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // x and y run from -0.5 to just under 0.5, so the exponential peaks in the middle of
            // the frame. There the mean is 900 + 1800 = 2700, and in a corner it is about 900 +
            // 1800 * exp(-2.25) = 1090, before the ripple of up to 300 either way.
            const double x = double(c) / cols - 0.5, y = double(r) / rows - 0.5;
            const double body = 1800 * std::exp(-(x * x * 6 + y * y * 3)) +
                                300 * std::sin(r / 37.0) * std::cos(c / 53.0);
            // The clamp comes before the cast because converting a negative double to an unsigned
            // type is undefined, and because values above 4095 would not fit the 12 stored bits.
            px[std::size_t(r) * cols + c] =
                Uint16(std::clamp(900 + body + noise(rng), 0.0, 4095.0));
        }
    // The length is a count of 16-bit values, not of bytes.
    item.putAndInsertUint16Array(DCM_PixelData, px.data(), static_cast<unsigned long>(px.size()));
}

// A film of 4 x 5 CT images of 512 x 512, 12 bits, on 14INX17IN, as the gateway writes a film
// of several images (the image boxes inside the film box's ReferencedImageBoxSequence).
void write_film(const fs::path& path) {
    DcmFileFormat ff;
    DcmDataset* ds = ff.getDataset();
    ds->putAndInsertString(DCM_SOPClassUID, UID_BasicFilmBoxSOPClass);
    ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.99.45");
    // The format asks for 4 columns and 5 rows, so the loop below has to write 20 boxes. Change
    // the two together.
    ds->putAndInsertString(DCM_ImageDisplayFormat, "STANDARD\\4,5");
    ds->putAndInsertString(DCM_FilmSizeID, "14INX17IN");
    ds->putAndInsertString(DCM_PatientName, "BENCH^FILM");
    for (int i = 0; i < 20; ++i) {
        DcmItem* box = nullptr;
        // Item i does not exist yet, so the call appends it and points box at it. The data set
        // keeps ownership, as it does for image below.
        ds->findOrCreateSequenceItem(DCM_ReferencedImageBoxSequence, box, i);
        box->putAndInsertString(DCM_SOPInstanceUID,
                                ("1.2.826.0.1.3680043.2.1125.99.45." + std::to_string(i)).c_str());
        // Box positions count from 1, while the sequence index i counts from 0.
        box->putAndInsertUint16(DCM_ImageBoxPosition, static_cast<Uint16>(i + 1));
        DcmItem* image = nullptr;
        box->findOrCreateSequenceItem(DCM_BasicGrayscaleImageSequence, image, 0);
        // Seeds 100 to 119 give each image its own noise over the same structure.
        put_ct_like(*image, 512, 512, 100 + i);
    }
    if (ff.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// A 12-bit image with smooth anatomy-like structure and noise, written as a Part 10 file.
void write_source(const fs::path& path, const char* patient_name = "BENCH^MARK",
                  int rows = kRows, int cols = kCols) {
    DcmFileFormat ff;
    DcmDataset* ds = ff.getDataset();
    // ISO_IR 192 declares UTF-8, which is what lets the Arabic name passed by main be read back
    // correctly from its bytes.
    ds->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    ds->putAndInsertString(DCM_SOPClassUID, UID_DigitalXRayImageStorageForPresentation);
    ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.99.2048256012");
    ds->putAndInsertString(DCM_PatientName, patient_name);
    ds->putAndInsertString(DCM_PatientID, "B1");
    ds->putAndInsertString(DCM_StudyDate, "20240101");
    ds->putAndInsertString(DCM_StudyTime, "101500");
    ds->putAndInsertString(DCM_Modality, "DX");
    // The seed is fixed, so two files of the same size hold identical pixels. The plain and the
    // Arabic source then differ only in the patient's name, and so does the work measured on them.
    put_ct_like(*ds, rows, cols, 7);
    if (ff.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// The RGB page image of the floor: the stored values stretched to 8 bits and tripled. Built
// outside the timed steps; the floor times only decode, JPEG encode and deflate.
std::unique_ptr<std::uint8_t[]> rgb_of(const Uint16* px, std::size_t n) {
    // The buffer is left uninitialised to save a pass over it. The loop fills all 3 * n bytes, and
    // px must hold at least n values.
    auto rgb = std::make_unique_for_overwrite<std::uint8_t[]>(n * 3);
    // Masking keeps the 12 stored bits and the shift drops the lowest four: 0x0ABC (2748) becomes
    // 0xAB (171) in the three channels.
    for (std::size_t i = 0; i < n; ++i)
        rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = std::uint8_t((px[i] & 0x0FFF) >> 4);
    return rgb;
}

// Timings of one run. The zero defaults matter: ours_once fills only total_ms, and the idle child
// returns the struct untouched.
struct Sample {
    double decode_ms = 0, jpeg_ms = 0, deflate_ms = 0, total_ms = 0;
};

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Times the three stages separately by restarting t0, so rgb_of, which runs between two of them,
// is in no figure. The parameters hide the constants of the same name and must match the frame in
// source, because the pixel count comes from them and not from the file.
Sample floor_once(const fs::path& source, int kRows = ::kRows, int kCols = ::kCols) {
    Sample s;
    auto t0 = Clock::now();
    DcmFileFormat ff;
    ff.loadFile(source.c_str());
    const Uint16* px = nullptr;
    // px points into memory held by ff, so ff has to stay alive until rgb_of has read the pixels.
    ff.getDataset()->findAndGetUint16Array(DCM_PixelData, px);
    s.decode_ms = ms_since(t0);
    const std::size_t n = std::size_t(kRows) * kCols;
    auto rgb = rgb_of(px, n);

    t0 = Clock::now();
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error handler has to be in place before jpeg_create_compress, which may already report
    // an error through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    // Starting from a null pointer and size 0 makes the library allocate the output buffer and
    // enlarge it as needed. The caller then has to free it.
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = kCols;
    cinfo.image_height = kRows;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space and overwrite the quality, coding and sampling
    // settings, so the colour space is set before this call and those settings after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    // Optimised Huffman tables need statistics of the whole image, so the final entropy coding
    // waits until jpeg_finish_compress. That call therefore belongs inside the timed part.
    cinfo.optimize_coding = TRUE;
    // Equal 1 x 1 factors keep the colour components at full resolution, in place of the halved
    // chroma that the defaults choose.
    for (int c = 0; c < 3; ++c)
        cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    // The library advances next_scanline itself with each row written. Row 1 of a 2048-pixel-wide
    // image starts at byte 2048 * 3 = 6144.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = rgb.get() + std::size_t(cinfo.next_scanline) * kCols * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // jpeg_destroy_compress does not release the memory destination's buffer, so it is freed here.
    std::free(out);
    s.jpeg_ms = ms_since(t0);

    t0 = Clock::now();
    libdeflate_compressor* z = libdeflate_alloc_compressor(1);
    // The bound is the worst-case size for n * 3 input bytes. A result of 0 would mean that the
    // output did not fit.
    const std::size_t bound = libdeflate_zlib_compress_bound(z, n * 3);
    auto buf = std::make_unique_for_overwrite<char[]>(bound);
    if (libdeflate_zlib_compress(z, rgb.get(), n * 3, buf.get(), bound) == 0) std::exit(1);
    libdeflate_free_compressor(z);
    s.deflate_ms = ms_since(t0);
    s.total_ms = s.decode_ms + s.jpeg_ms + s.deflate_ms;
    return s;
}

// Times convert alone, with the converter built by the caller. On a failed conversion the process
// exits before it sends a Report, which in_child sees in the parent as an empty read.
Sample ours_once(zovik::DicomConverter& conv, const fs::path& source) {
    const auto t0 = Clock::now();
    const zovik::ConversionResult r = conv.convert(source);
    Sample s;
    s.total_ms = ms_since(t0);
    if (r.status != "ok") {
        std::fprintf(stderr, "conversion failed: %s\n", r.message.c_str());
        std::exit(1);
    }
    return s;
}

// Travels through the pipe as raw bytes, so it must stay trivially copyable: a string or vector
// member would carry pointers that mean nothing in the parent. peak_kb is ru_maxrss, which Linux
// counts in KiB.
struct Report {
    double median_ms, min_ms, decode_ms, jpeg_ms, deflate_ms;
    long peak_kb;
};

// A throwaway target for the overloads that report errors through a code instead of throwing. Each
// use overwrites the last result.
std::error_code& ec_ignore() {
    static std::error_code ec;
    return ec;
}

// Takes a copy, so sorting leaves the caller's order alone. For an even count it picks the upper
// middle value, the sixth smallest of 10, without averaging. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs `body` `iterations` times in a child process and returns its figures.
Report in_child(const std::function<Sample()>& body, int iterations = kIterations) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    // The child starts with the parent's memory, which is why main measures an idle child as the
    // baseline. If fork fails, pid is -1 and the parent's path below ends with "child failed".
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::vector<double> totals, dec, jpg, def;
        for (int i = 0; i < iterations; ++i) {
            const Sample s = body();
            totals.push_back(s.total_ms);
            dec.push_back(s.decode_ms);
            jpg.push_back(s.jpeg_ms);
            def.push_back(s.deflate_ms);
        }
        // Read after the last iteration, so the peak covers the whole child and not a single run.
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        Report r{median(totals), *std::min_element(totals.begin(), totals.end()),
                 median(dec),    median(jpg),
                 median(def),    ru.ru_maxrss};
        if (write(fds[1], &r, sizeof r) != sizeof r) _exit(1);
        // _exit skips the flush of stdio buffers, which fork has copied. A normal exit could print
        // the parent's pending output a second time.
        _exit(0);
    }
    // The parent must drop its own write end. Otherwise, if the child died without writing, the
    // read below would wait forever instead of seeing the end of the pipe.
    close(fds[1]);
    Report r{};
    // Blocks until the child has finished its runs. A Report is far smaller than the size up to
    // which pipe writes are atomic, so it arrives in one piece.
    if (read(fds[0], &r, sizeof r) != sizeof r) {
        std::fprintf(stderr, "child failed\n");
        std::exit(1);
    }
    close(fds[0]);
    // Reaps the child before returning, so one variant has ended when the next starts and they do
    // not compete for the processor.
    waitpid(pid, nullptr, 0);
    return r;
}

// A frame of exactly kMaxDecodedPixels (10000 x 10000): 12-bit grey with a window, or 8-bit RGB,
// both with structure and noise so that neither output compresses to nothing.
void write_largest(const fs::path& path, bool colour) {
    constexpr int kSide = 10000;
    // Stops the build if the converter's limit changes, since this frame and the "10000 x 10000"
    // labels in main would no longer show the largest accepted size.
    static_assert(std::size_t(kSide) * kSide == zovik::kMaxDecodedPixels);
    DcmFileFormat ff;
    DcmDataset* ds = ff.getDataset();
    ds->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, colour ? "1.2.826.0.1.3680043.2.1125.99.3"
                                                      : "1.2.826.0.1.3680043.2.1125.99.1");
    ds->putAndInsertUint16(DCM_Rows, kSide);
    ds->putAndInsertUint16(DCM_Columns, kSide);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    // A cheap generator for 100 million pixels or more. It starts from the same value on each
    // call, so the file is repeatable, and its unsigned arithmetic wraps by design. The shift
    // keeps the top five bits, as the low bits of such a generator repeat quickly.
    std::uint32_t lcg = 12345;
    const auto noise = [&lcg] {
        lcg = lcg * 1664525u + 1013904223u;
        return int(lcg >> 27);  // 0..31
    };
    const std::size_t n = std::size_t(kSide) * kSide;
    if (colour) {
        ds->putAndInsertUint16(DCM_SamplesPerPixel, 3);
        // 0 means interleaved samples, R G B R G B, which is the layout the loop below writes.
        ds->putAndInsertUint16(DCM_PlanarConfiguration, 0);
        ds->putAndInsertString(DCM_PhotometricInterpretation, "RGB");
        ds->putAndInsertUint16(DCM_BitsAllocated, 8);
        ds->putAndInsertUint16(DCM_BitsStored, 8);
        ds->putAndInsertUint16(DCM_HighBit, 7);
        std::vector<Uint8> px(n * 3);
        for (std::size_t i = 0; i < n; ++i) {
            const int r = int(i / kSide), c = int(i % kSide);
            // The ramp reaches 9999 / 40 = 249 and the noise 31, so the sum can be 280. The mask
            // wraps that to 24 instead of clamping it.
            px[3 * i] = Uint8((c / 40 + noise()) & 0xFF);
            px[3 * i + 1] = Uint8((r / 40 + noise()) & 0xFF);
            px[3 * i + 2] = Uint8(((r + c) / 80 + noise()) & 0xFF);
        }
        ds->putAndInsertUint8Array(DCM_PixelData, px.data(), static_cast<unsigned long>(px.size()));
    } else {
        ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
        ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
        ds->putAndInsertUint16(DCM_BitsAllocated, 16);
        ds->putAndInsertUint16(DCM_BitsStored, 12);
        ds->putAndInsertUint16(DCM_HighBit, 11);
        ds->putAndInsertString(DCM_WindowCenter, "2048");
        ds->putAndInsertString(DCM_WindowWidth, "3000");
        std::vector<Uint16> px(n);
        for (std::size_t i = 0; i < n; ++i) {
            const int r = int(i / kSide), c = int(i % kSide);
            // The largest value is 1000 + 19998 / 8 + 31 * 8 = 1000 + 2499 + 248 = 3747, so it
            // stays within 12 bits.
            px[i] = Uint16((1000 + (r + c) / 8 + noise() * 8) & 0x0FFF);
        }
        ds->putAndInsertUint16Array(DCM_PixelData, px.data(),
                                    static_cast<unsigned long>(px.size()));
    }
    if (ff.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

}  // namespace

int main() {
    const fs::path root =
        fs::temp_directory_path() / ("zovik_bench_convert_" + std::to_string(getpid()));
    fs::create_directories(root / "home");
    // Set before the first configuration or converter object exists and inherited by the forked
    // children, so lookups through HOME and TMPDIR land under root.
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("TMPDIR", root.c_str(), 1);
    const fs::path source = root / "source.dcm";
    write_source(source);
    // The same image for an Arabic patient: its PDF header is shaped and embeds a font subset.
    // Written by a child, so that its buffers do not count in the children measured below.
    const fs::path arabic = root / "arabic.dcm";
    if (const pid_t writer = fork(); writer == 0) {
        write_source(arabic, "محمد^علاء عبد الله");
        _exit(0);
    } else {
        waitpid(writer, nullptr, 0);
    }
    {
        zovik::ConfigManager cm;
        // The loop over the largest frames deletes these two directories by the same paths, so the
        // names have to change together.
        cm.update({{"images_directory", (root / "image").string()},
                   {"pdfs_directory", (root / "pdf").string()}});
    }
    std::printf("image: %d x %d, 12 bits stored, %ju bytes on disk; %d conversions per variant\n",
                kCols, kRows, static_cast<std::uintmax_t>(fs::file_size(source)), kIterations);

    const Report idle = in_child([] { return Sample{}; });
    const Report floor = in_child([&] { return floor_once(source); });
    const Report ours = in_child([&] {
        // Being static, the converter is built in the child's first iteration and reused in the
        // rest. Its construction falls outside the time taken by ours_once, but its memory counts
        // in the peak.
        static zovik::DicomConverter conv;
        return ours_once(conv, source);
    });
    const Report ours_arabic = in_child([&] {
        static zovik::DicomConverter conv;
        return ours_once(conv, arabic);
    });
    std::printf("%-44s %9s %9s %11s\n", "", "median ms", "min ms", "peak RSS MB");
    std::printf("%-44s %9s %9s %11.1f\n", "empty child (baseline)", "-", "-",
                idle.peak_kb / 1024.0);
    std::printf("%-44s %9.1f %9.1f %11.1f\n", "floor: decode + JPEG + deflate", floor.median_ms,
                floor.min_ms, floor.peak_kb / 1024.0);
    // Each stage's median is taken on its own, so the three need not add up to the median of the
    // totals.
    std::printf("%-44s %9.1f\n", "  decode (DCMTK)", floor.decode_ms);
    std::printf("%-44s %9.1f\n", "  JPEG encode (libjpeg-turbo, q95, 4:4:4, opt)", floor.jpeg_ms);
    std::printf("%-44s %9.1f\n", "  deflate RGB (libdeflate level 1)", floor.deflate_ms);
    std::printf("%-44s %9.1f %9.1f %11.1f\n", "DicomConverter::convert (JPG + PDF files)",
                ours.median_ms, ours.min_ms, ours.peak_kb / 1024.0);
    std::printf("%-44s %9.1f %9.1f %11.1f\n", "  the same, Arabic patient name (shaped header)",
                ours_arabic.median_ms, ours_arabic.min_ms, ours_arabic.peak_kb / 1024.0);
    std::printf("ratio time (ours / floor): %.2f\n", ours.median_ms / floor.median_ms);
    std::printf("ratio time, Arabic name (ours / floor): %.2f\n",
                ours_arabic.median_ms / floor.median_ms);
    // Subtracting the idle child leaves only what the work itself needed. With a baseline of 20
    // MB, peaks of 100 and 60 MB give 80 / 40 = 2.00.
    std::printf("ratio peak memory above baseline (ours / floor): %.2f\n",
                double(ours.peak_kb - idle.peak_kb) / double(floor.peak_kb - idle.peak_kb));

    // A film of several images against the floor of one image of the film picture's size.
    {
        const fs::path film = root / "film_4x5.dcm";
        write_film(film);
        std::size_t width = 0, height = 0;
        {
            // Composes the film once just to learn its picture size. The block frees the data set
            // and the picture before the children are forked from this process.
            DcmFileFormat ff;
            ff.loadFile(film.c_str());
            const zovik::ComposedFilm composed = zovik::compose_film(*ff.getDataset());
            width = composed.image.width;
            height = composed.image.height;
        }
        const fs::path same_size = root / "film_size.dcm";
        // Rows come first, so height is passed before width, here and in floor_once.
        write_source(same_size, "BENCH^MARK", static_cast<int>(height), static_cast<int>(width));
        const Report film_floor = in_child([&] {
            return floor_once(same_size, static_cast<int>(height), static_cast<int>(width));
        });
        const Report film_ours = in_child([&] {
            static zovik::DicomConverter conv;
            return ours_once(conv, film);
        });
        std::printf("\nfilm STANDARD\\4,5 of 512 x 512 12-bit images on 14INX17IN: picture %zu x %zu\n",
                    width, height);
        std::printf("%-44s %9.1f %9.1f %11.1f\n", "floor, one image of the picture's size",
                    film_floor.median_ms, film_floor.min_ms, film_floor.peak_kb / 1024.0);
        std::printf("%-44s %9.1f %9.1f %11.1f\n", "DicomConverter::convert of the film",
                    film_ours.median_ms, film_ours.min_ms, film_ours.peak_kb / 1024.0);
        std::printf("ratio time, film (ours / floor): %.2f\n",
                    film_ours.median_ms / film_floor.median_ms);
    }

    std::printf(
        "\nlargest accepted frame: %zu megapixels (RGB page %.0f MB); one conversion each\n",
        zovik::kMaxDecodedPixels / 1000000, zovik::kMaxDecodedPixels * 3 / 1048576.0);
    std::printf("%-44s %9s %11s %13s\n", "", "ms", "peak RSS MB", "peak / page");
    for (const bool colour : {false, true}) {
        const fs::path big = root / (colour ? "largest_rgb.dcm" : "largest_grey.dcm");
        write_largest(big, colour);
        const Report r = in_child(
            [&] {
                // The body runs once, so a local converter is enough. With a single iteration the
                // median is simply that run's time.
                zovik::DicomConverter conv;
                return ours_once(conv, big);
            },
            1);
        // The column divides this by the RGB page, 300,000,000 bytes or about 286 MB. A value of
        // 1.00 means that the conversion needed as much memory above the baseline as the page
        // itself.
        const double above_mb = double(r.peak_kb - idle.peak_kb) / 1024.0;
        std::printf("%-44s %9.0f %11.1f %13.2f\n",
                    colour ? "10000 x 10000 RGB, 8 bits" : "10000 x 10000 grey, 12 bits, window",
                    r.median_ms, r.peak_kb / 1024.0,
                    above_mb / (zovik::kMaxDecodedPixels * 3 / 1048576.0));
        // The uncompressed sources take about 200 MB for grey and 300 MB for colour, so each is
        // removed with its output before the next is written.
        fs::remove(big);
        fs::remove_all(root / "image", ec_ignore());
        fs::remove_all(root / "pdf", ec_ignore());
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
