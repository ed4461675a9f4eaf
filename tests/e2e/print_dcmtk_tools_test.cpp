// DCMTK's own print tools as the modality: dcmpsprt renders a stored print from an image and
// dcmprscu spools it to a printer entry of dcmpstat.cfg that points at the gateway.
#include "print_support.h"

namespace zovik::e2e {
namespace {

// A 12-bit grey ramp (200 x 256 unless told) as a DICOM image, made by DCMTK's dump2dcm. With
// `marker` 0..11 the image is instead black with one white cell of a 4 x 3 grid (cell `marker`,
// row by row), so that where an image landed on a film can be read back from its picture.
fs::path make_image(const fs::path& dir, int rows = 256, int columns = 200, int marker = -1,
                    const std::string& name = "img") {
    std::string raw;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            int v = (r * 16 + c) % 4096;
            if (marker >= 0) v = (r * 3 / rows) * 4 + (c * 4 / columns) == marker ? 4095 : 0;
            raw.push_back(static_cast<char>(v & 0xFF));
            raw.push_back(static_cast<char>(v >> 8));
        }
    write_file(dir / "px.raw", raw);
    write_file(dir / "img.dump",
               "(0008,0016) UI =SecondaryCaptureImageStorage\n"
               "(0008,0018) UI [1.2.826.0.1.3680043.2.1125.7.555555555555]\n"
               "(0008,0060) CS [OT]\n(0010,0010) PN [PRINT^TOOLS]\n(0010,0020) LO [DCMTK1]\n"
               "(0020,000d) UI [1.2.826.0.1.3680043.2.1125.7.1]\n(0020,000e) UI "
               "[1.2.826.0.1.3680043.2.1125.7.2]\n"
               "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US " +
                   std::to_string(rows) + "\n(0028,0011) US " + std::to_string(columns) + "\n" +
                   "(0028,0100) US 16\n(0028,0101) US 12\n(0028,0102) US 11\n(0028,0103) US 0\n"
                   "(7fe0,0010) OW =" +
                   (dir / "px.raw").string() + "\n");
    const fs::path out = dir / (name + ".dcm");
    const auto r = platform::run_command(
        {"dump2dcm", "+te", (dir / "img.dump").string(), out.string()}, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return out;
}

void write_config(const fs::path& dir, int port) {
    for (const char* sub : {"log", "spool", "database", "lut"}) fs::create_directories(dir / sub);
    const std::string d = dir.string();
    write_file(dir / "dcmpstat.cfg",
               "[[GENERAL]]\n[APPLICATION]\nLogDirectory = " + d +
                   "/log\nLogFile = general.log\nLogLevel = INFO\n"
                   "[PRINT]\nSpooler = dcmprscu\nDirectory = " +
                   d +
                   "/spool\nDetailedLog = true\nDeletePrintJobs = false\n"
                   "[DATABASE]\nDirectory = " +
                   d + "/database\n[LUT]\nDirectory = " + d +
                   "/lut\n"
                   "[[COMMUNICATION]]\n[ZOVIK]\nType = PRINTER\nAetitle = ZOVIK_SCP\nDescription = "
                   "gateway\n"
                   "Hostname = 127.0.0.1\nPort = " +
                   std::to_string(port) +
                   "\nMaxPDU = 32768\nImplicitOnly = false\n"
                   "DisableNewVRs = false\nSupports12Bit = true\nSupportsPresentationLUT = "
                   "true\nPresentationLUTMatchRequired = false\nDisplayFormat = 1,1\\2,2\\3,4\n"
                   "FilmSizeID = 8INX10IN\\14INX17IN\nMediumType = PAPER\n"
                   "Annotation = 1\\LABELS\n");
}

// Renders a stored print with dcmpsprt (its arguments after the program's name) and returns the
// stored print object it wrote into the database folder; empty, with a failure, when there is none.
fs::path render_stored_print(const fs::path& tools, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"dcmpsprt"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto render = platform::run_command(argv, 60s);
    EXPECT_EQ(render.exit_code, 0) << render.out << render.err;
    fs::path stored_print;
    for (const auto& e : fs::directory_iterator(tools / "database"))
        if (e.path().filename().string().starts_with("SP_")) stored_print = e.path();
    if (stored_print.empty()) ADD_FAILURE() << "no stored print: " << render.out << render.err;
    return stored_print;
}

TEST(PrintDcmtkToolsE2E, StoredPrintSpooledByDcmprscuBecomesJpgAndPdf) {
    TempDir dir;
    PrintGateway gw(dir.path());
    ASSERT_TRUE(gw.wait_started()) << gw.run().out() << gw.run().err();
    const fs::path tools = dir.path() / "dcmtk";
    fs::create_directories(tools);
    const fs::path image = make_image(tools);
    write_config(tools, gw.port());
    const std::string cfg = (tools / "dcmpstat.cfg").string();

    const fs::path stored_print = render_stored_print(tools, {"-c", cfg, "-p", "ZOVIK", image.string()});
    ASSERT_FALSE(stored_print.empty());

    // dcmprscu exits 0 even when the job failed: its log says what happened.
    const auto spool = platform::run_command(
        {"dcmprscu", "-v", "-c", cfg, "-p", "ZOVIK", stored_print.string()}, 60s);
    const std::string said = spool.out + spool.err;
    EXPECT_EQ(spool.exit_code, 0) << said;
    EXPECT_NE(said.find("Association accepted"), std::string::npos) << said;
    EXPECT_EQ(said.find("E: "), std::string::npos) << said;
    EXPECT_EQ(said.find("F: "), std::string::npos) << said;

    // Nothing names the patient: the film is named after the calling AE title and the time.
    const std::regex name("DCMPSTAT_[0-9]{8}_[0-9]{6}_[0-9]{8}_[0-9]{6}_[0-9]{12}\\.(jpg|pdf)");
    ASSERT_TRUE(eventually(
        [&] {
            const auto jpgs = PrintGateway::names_in(gw.images()),
                       pdfs = PrintGateway::names_in(gw.pdfs());
            return !jpgs.empty() && jpgs.size() == pdfs.size() && gw.temp_folder_empty();
        },
        60s))
        << gw.log();
    std::this_thread::sleep_for(4500ms);  // a few more scans: one film, one pair
    EXPECT_EQ(PrintGateway::names_in(gw.images()).size(), 1u);
    EXPECT_EQ(PrintGateway::names_in(gw.pdfs()).size(), 1u);
    for (const auto& n : PrintGateway::names_in(gw.images())) {
        EXPECT_TRUE(std::regex_match(n, name)) << n;
        const JpegHeader jpg = jpeg_header(gw.images() / n);
        EXPECT_EQ(jpg.width, 200);
        EXPECT_EQ(jpg.height, 256);
        expect_image_page(gw.pdfs() / (fs::path(n).stem().string() + ".pdf"), 200, 256);
    }
    const std::string log = gw.log();
    EXPECT_NE(log.find("N-SET Image Box received from DCMPSTAT"), std::string::npos) << log;
    EXPECT_EQ(log.find("N-ACTION Print received from DCMPSTAT"), std::string::npos) << log;
}

// Films of several images as DCMTK's print tools make them: one picture in which every image
// stands in its own tile, with the annotation under it, one PDF page and one job row.
struct LayoutCase {
    int columns, rows;
    bool landscape;
};

class PrintDcmtkLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PrintDcmtkLayouts, EveryImageStandsInItsOwnTile) {
    const auto [columns, rows, landscape] = GetParam();
    const int n = columns * rows;
    TempDir dir;
    PrintGateway gw(dir.path());
    ASSERT_TRUE(gw.wait_started()) << gw.run().out() << gw.run().err();
    const fs::path tools = dir.path() / "dcmtk";
    fs::create_directories(tools);
    write_config(tools, gw.port());
    const std::string cfg = (tools / "dcmpstat.cfg").string();
    std::vector<std::string> args = {"-c", cfg, "-p", "ZOVIK", "--layout",
                                     std::to_string(columns), std::to_string(rows),
                                     "--filmsize", "14INX17IN", "--identity",
                                     "--annotation", "Dr Salem", "-pd", "-pn", "-pl",
                                     landscape ? "--landscape" : "--portrait"};
    // Image i (from 0) is marked in cell i: 120 x 90 pixels, cells of 30 x 30.
    for (int i = 0; i < n; ++i)
        args.push_back(make_image(tools, 90, 120, i, "img" + std::to_string(i)).string());
    const fs::path stored_print = render_stored_print(tools, args);
    ASSERT_FALSE(stored_print.empty());
    const auto spool = platform::run_command(
        {"dcmprscu", "-v", "-c", cfg, "-p", "ZOVIK", stored_print.string()}, 60s);
    const std::string said = spool.out + spool.err;
    ASSERT_EQ(spool.exit_code, 0) << said;
    EXPECT_EQ(said.find("E: "), std::string::npos) << said;

    std::vector<JobRow> rows_now;
    ASSERT_TRUE(eventually(
        [&] {
            rows_now = job_rows(gw.data_dir() / "jobs.db");
            return !rows_now.empty() && rows_now.back().status != "pending" &&
                   gw.temp_folder_empty();
        },
        60s))
        << gw.log();
    ASSERT_EQ(rows_now.size(), 1u) << gw.log();
    EXPECT_EQ(rows_now[0].status, "converted") << rows_now[0].message;
    EXPECT_EQ(rows_now[0].patient_id, "Dr_Salem");
    const auto jpgs = PrintGateway::names_in(gw.images());
    const auto pdfs = PrintGateway::names_in(gw.pdfs());
    ASSERT_EQ(jpgs.size(), 1u);
    ASSERT_EQ(pdfs.size(), 1u);
    EXPECT_TRUE(jpgs.begin()->starts_with("Dr_Salem_")) << *jpgs.begin();
    const auto info = platform::run_command({"pdfinfo", (gw.pdfs() / *pdfs.begin()).string()}, 30s);
    EXPECT_TRUE(std::regex_search(info.out, std::regex("\nPages: +1\n"))) << info.out;
    // A landscape film gets a landscape page.
    EXPECT_TRUE(std::regex_search(
        info.out, std::regex(landscape ? "Page size: +841.89 x 595.276" : "Page size: +595.276 x 841.89")))
        << info.out;

    // The picture, as grey bytes: the film (14 x 17, or 17 x 14) on top, the annotation under it.
    const fs::path jpg = gw.images() / *jpgs.begin();
    const JpegHeader header = jpeg_header(jpg);
    const fs::path raw = dir.path() / "film.gray";
    const auto decoded = platform::run_command(
        {"convert", jpg.string(), "-colorspace", "gray", "-depth", "8", "gray:" + raw.string()}, 60s);
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    const std::string grey = read_file(raw);
    const int W = header.width;
    const int H = static_cast<int>(std::lround(landscape ? W * 14.0 / 17.0 : W * 17.0 / 14.0));
    ASSERT_GT(header.height, H);  // the annotation strip
    ASSERT_EQ(grey.size(), std::size_t(W) * header.height);
    const auto at = [&](double x, double y) {
        return static_cast<unsigned char>(grey[std::size_t(y) * W + std::size_t(x)]);
    };
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        // Its tile, the image area inside it and the image fitted into that area.
        const double tw = double(W) / columns, th = double(H) / rows;
        const double tx = (i % columns) * tw, ty = (i / columns) * th;
        const double aw = tw * 0.98, ah = th * 0.98;
        const double scale = std::min(aw / 120, ah / 90);
        const double ix = tx + (tw - 120 * scale) / 2, iy = ty + (th - 90 * scale) / 2;
        std::vector<int> bright;
        for (int cell = 0; cell < 12; ++cell) {
            const double cx = ix + ((cell % 4) * 30 + 15) * scale;
            const double cy = iy + ((cell / 4) * 30 + 15) * scale;
            if (at(cx, cy) > 128) bright.push_back(cell);
        }
        EXPECT_EQ(bright, std::vector<int>{i % 12});
    }
    // Light text on the dark strip under the film.
    int light = 0;
    for (int y = H; y < header.height; ++y)
        for (int x = 0; x < W; ++x) light += at(x, y) > 128;
    EXPECT_GT(light, 50);
    const std::string log = gw.log();
    EXPECT_NE(log.find("N-ACTION Print received from DCMPSTAT"), std::string::npos) << log;
    EXPECT_NE(log.find("N-CREATE: 1.2.840.10008.5.1.1.23 created"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Formats, PrintDcmtkLayouts,
                         ::testing::Values(LayoutCase{2, 2, false}, LayoutCase{3, 4, true}),
                         [](const auto& info) {
                             return std::to_string(info.param.columns) + "x" +
                                    std::to_string(info.param.rows) +
                                    (info.param.landscape ? "Landscape" : "Portrait");
                         });

long resident_kib(pid_t pid) {
    // The kernel reports a line such as "VmRSS:   12345 kB". Skipping the six characters of the
    // label lets stol pass over the blanks and stop before the unit, giving 12345. Without such a
    // line the result is -1.
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// dcmprscu never deletes its film box; the print objects still go when its association ends, so
// thirty prints of an 8 MiB image leave the gateway's resident memory where the first left it.
TEST(PrintDcmtkToolsE2E, RepeatedPrintsOfALargeImageKeepMemoryFlat) {
    TempDir dir;
    PrintGateway gw(dir.path());
    ASSERT_TRUE(gw.wait_started()) << gw.run().out() << gw.run().err();
    const fs::path tools = dir.path() / "dcmtk";
    fs::create_directories(tools);
    const fs::path image = make_image(tools, 2048, 2048);
    write_config(tools, gw.port());
    const std::string cfg = (tools / "dcmpstat.cfg").string();
    const fs::path stored_print = render_stored_print(tools, {"-c", cfg, "-p", "ZOVIK", image.string()});
    ASSERT_FALSE(stored_print.empty());

    std::vector<long> rss;
    for (int run = 1; run <= 30; ++run) {
        const auto spool = platform::run_command(
            {"dcmprscu", "-c", cfg, "-p", "ZOVIK", stored_print.string()}, 60s);
        ASSERT_EQ(spool.exit_code, 0) << spool.out << spool.err;
        ASSERT_TRUE(eventually(
            [&] {
                return job_rows(gw.data_dir() / "jobs.db").size() == std::size_t(run) &&
                       gw.temp_folder_empty();
            },
            60s))
            << "run " << run << "\n"
            << gw.log();
        rss.push_back(resident_kib(gw.run().pid()));
    }
    std::cout << "resident KiB after runs 1, 10, 20, 30: " << rss[0] << ", " << rss[9] << ", "
              << rss[19] << ", " << rss[29] << std::endl;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed blocks in its quarantine (256 MB) before reusing them, and once
    // it has filled, recycling it still moves the resident figure by a few prints' worth (on a
    // loaded machine up to 20 MiB between runs 10 and 20): compare the last ten runs only. A
    // film's image kept per print would still add 80 MiB there.
    const long baseline = rss[19];
#else
    const long baseline = rss[0];
#endif
    EXPECT_LT(rss[29] - baseline, 16 * 1024) << "grew from " << baseline << " KiB to " << rss[29];
}

}  // namespace
}  // namespace zovik::e2e
