// DCMTK's own print tools as the modality: dcmpsprt renders a stored print from an image and
// dcmprscu spools it to a printer entry of dcmpstat.cfg that points at the gateway.
#include "print_support.h"

namespace zovik::e2e {
namespace {

// A 12-bit grey ramp (200 x 256 unless told) as a DICOM image, made by DCMTK's dump2dcm.
fs::path make_image(const fs::path& dir, int rows = 256, int columns = 200) {
    // Pixels are written row by row, two bytes each, without any header; the dump file below
    // describes their layout.
    std::string raw;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            // The remainder keeps values within 12 bits, 0 to 4095. Row 255, column 199 gives 4080
            // + 199 = 4279, which wraps to 183 and is stored low byte first as B7 00.
            const int v = (r * 16 + c) % 4096;
            raw.push_back(static_cast<char>(v & 0xFF));
            raw.push_back(static_cast<char>(v >> 8));
        }
    write_file(dir / "px.raw", raw);
    // This description has to agree with the raw file: 16 bits allocated, 12 stored, highest bit
    // 11, and the same rows and columns as the loops above. In dump2dcm's notation the equals sign
    // before the path loads the pixel data from that file.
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
    // A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
    // value. The caller then gets a path to a missing file, and its render step fails.
    const auto r = platform::run_command(
        {"dump2dcm", "+te", (dir / "img.dump").string(), (dir / "img.dcm").string()}, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return dir / "img.dcm";
}

void write_config(const fs::path& dir, int port) {
    // The configuration names these folders, so they are made before the tools run.
    for (const char* sub : {"log", "spool", "database", "lut"}) fs::create_directories(dir / sub);
    const std::string d = dir.string();
    // The section name ZOVIK is what the tools select with "-p ZOVIK". Its host, port and title
    // lead to the gateway under test, so the gateway must have its port before this is written.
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
                   "false\nDisplayFormat = 1,1\n"
                   "FilmSizeID = 8INX10IN\nMediumType = PAPER\n");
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

    // This step renders the image into a stored print in the database folder; sending it to the
    // gateway is left to dcmprscu.
    const auto render =
        platform::run_command({"dcmpsprt", "-c", cfg, "-p", "ZOVIK", image.string()}, 60s);
    ASSERT_EQ(render.exit_code, 0) << render.out << render.err;
    fs::path stored_print;
    // The name of the stored print is not known in advance, so it is found by its prefix. The
    // folder is new for this test and one render has run, so the match belongs to this image.
    for (const auto& e : fs::directory_iterator(tools / "database"))
        if (e.path().filename().string().starts_with("SP_")) stored_print = e.path();
    ASSERT_FALSE(stored_print.empty()) << render.out << render.err;

    // dcmprscu exits 0 even when the job failed: its log says what happened.
    const auto spool = platform::run_command(
        {"dcmprscu", "-v", "-c", cfg, "-p", "ZOVIK", stored_print.string()}, 60s);
    // Both streams are joined so the checks hold whichever one the tool logs to. "E: " and "F: "
    // are DCMTK's marks for errors and fatal errors.
    const std::string said = spool.out + spool.err;
    EXPECT_EQ(spool.exit_code, 0) << said;
    EXPECT_NE(said.find("Association accepted"), std::string::npos) << said;
    EXPECT_EQ(said.find("E: "), std::string::npos) << said;
    EXPECT_EQ(said.find("F: "), std::string::npos) << said;

    const std::regex name("UNKNOWN_[0-9]{8}_[0-9]{6}_[0-9]{12}\\.(jpg|pdf)");
    // Equal counts and an empty temp folder are required together. Waiting for the JPG alone could
    // end the wait before its PDF is written.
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
        // The size must equal that of the source, 200 by 256, so the image went through without
        // scaling. The PDF is found by the JPG's stem, which proves that the two form a pair.
        const JpegHeader jpg = jpeg_header(gw.images() / n);
        EXPECT_EQ(jpg.width, 200);
        EXPECT_EQ(jpg.height, 256);
        expect_image_page(gw.pdfs() / (fs::path(n).stem().string() + ".pdf"), 200, 256);
    }
    const std::string log = gw.log();
    EXPECT_NE(log.find("N-SET Image Box received from DCMPSTAT"), std::string::npos) << log;
    // The film was converted although no print action from this client was logged, so the image
    // box alone has to be enough to produce the files.
    EXPECT_EQ(log.find("N-ACTION Print received from DCMPSTAT"), std::string::npos) << log;
}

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
    // 2048 x 2048 pixels of two bytes are 8,388,608 bytes, the 8 MiB on which the memory limit
    // below is based.
    const fs::path image = make_image(tools, 2048, 2048);
    write_config(tools, gw.port());
    const std::string cfg = (tools / "dcmpstat.cfg").string();
    const auto render =
        platform::run_command({"dcmpsprt", "-c", cfg, "-p", "ZOVIK", image.string()}, 60s);
    ASSERT_EQ(render.exit_code, 0) << render.out << render.err;
    fs::path stored_print;
    for (const auto& e : fs::directory_iterator(tools / "database"))
        if (e.path().filename().string().starts_with("SP_")) stored_print = e.path();
    ASSERT_FALSE(stored_print.empty());

    std::vector<long> rss;
    for (int run = 1; run <= 30; ++run) {
        const auto spool = platform::run_command(
            {"dcmprscu", "-c", cfg, "-p", "ZOVIK", stored_print.string()}, 60s);
        ASSERT_EQ(spool.exit_code, 0) << spool.out << spool.err;
        ASSERT_TRUE(eventually(
            [&] {
                // The job table must hold one row for each run so far, and the temp folder must be
                // empty. Memory is then sampled after the film is finished, not in the middle of a
                // conversion.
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
    // The sanitizer keeps freed blocks in its quarantine (256 MB) before reusing them: compare
    // once the quarantine has filled.
    const long baseline = rss[9];
#else
    const long baseline = rss[0];
#endif
    // The values are in KiB, so the allowed growth is 16 MiB, about two images. Keeping one image
    // per print would add some 232 MiB over the 29 runs after the first, or 160 MiB over the 20
    // runs after the tenth.
    EXPECT_LT(rss[29] - baseline, 16 * 1024) << "grew from " << baseline << " KiB to " << rss[29];
}

}  // namespace
}  // namespace zovik::e2e
