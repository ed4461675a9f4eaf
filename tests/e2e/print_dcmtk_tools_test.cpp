// DCMTK's own print tools as the modality: dcmpsprt renders a stored print from an image and
// dcmprscu spools it to a printer entry of dcmpstat.cfg that points at the gateway.
#include "print_support.h"

namespace zovik::e2e {
namespace {

// A 12-bit 200 x 256 grey ramp as a DICOM image, made by DCMTK's dump2dcm.
fs::path make_image(const fs::path& dir) {
    std::string raw;
    for (int r = 0; r < 256; ++r)
        for (int c = 0; c < 200; ++c) {
            const int v = (r * 16 + c) % 4096;
            raw.push_back(static_cast<char>(v & 0xFF));
            raw.push_back(static_cast<char>(v >> 8));
        }
    write_file(dir / "px.raw", raw);
    write_file(
        dir / "img.dump",
        "(0008,0016) UI =SecondaryCaptureImageStorage\n"
        "(0008,0018) UI [1.2.826.0.1.3680043.2.1125.7.555555555555]\n"
        "(0008,0060) CS [OT]\n(0010,0010) PN [PRINT^TOOLS]\n(0010,0020) LO [DCMTK1]\n"
        "(0020,000d) UI [1.2.826.0.1.3680043.2.1125.7.1]\n(0020,000e) UI "
        "[1.2.826.0.1.3680043.2.1125.7.2]\n"
        "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 256\n(0028,0011) US 200\n"
        "(0028,0100) US 16\n(0028,0101) US 12\n(0028,0102) US 11\n(0028,0103) US 0\n"
        "(7fe0,0010) OW =" +
            (dir / "px.raw").string() + "\n");
    const auto r = platform::run_command(
        {"dump2dcm", "+te", (dir / "img.dump").string(), (dir / "img.dcm").string()}, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return dir / "img.dcm";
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

    const auto render =
        platform::run_command({"dcmpsprt", "-c", cfg, "-p", "ZOVIK", image.string()}, 60s);
    ASSERT_EQ(render.exit_code, 0) << render.out << render.err;
    fs::path stored_print;
    for (const auto& e : fs::directory_iterator(tools / "database"))
        if (e.path().filename().string().starts_with("SP_")) stored_print = e.path();
    ASSERT_FALSE(stored_print.empty()) << render.out << render.err;

    // dcmprscu exits 0 even when the job failed: its log says what happened.
    const auto spool = platform::run_command(
        {"dcmprscu", "-v", "-c", cfg, "-p", "ZOVIK", stored_print.string()}, 60s);
    const std::string said = spool.out + spool.err;
    EXPECT_EQ(spool.exit_code, 0) << said;
    EXPECT_NE(said.find("Association accepted"), std::string::npos) << said;
    EXPECT_EQ(said.find("E: "), std::string::npos) << said;
    EXPECT_EQ(said.find("F: "), std::string::npos) << said;

    const std::regex name("UNKNOWN_[0-9]{8}_[0-9]{6}_[0-9]{12}\\.(jpg|pdf)");
    ASSERT_TRUE(eventually(
        [&] {
            const auto jpgs = PrintGateway::names_in(gw.images()),
                       pdfs = PrintGateway::names_in(gw.pdfs());
            return !jpgs.empty() && jpgs.size() == pdfs.size() && gw.temp_folder_empty();
        },
        60s))
        << gw.log();
    for (const auto& n : PrintGateway::names_in(gw.images())) {
        EXPECT_TRUE(std::regex_match(n, name)) << n;
        const JpegHeader jpg = jpeg_header(gw.images() / n);
        EXPECT_EQ(jpg.width, 200);
        EXPECT_EQ(jpg.height, 256);
        expect_image_page(gw.pdfs() / (fs::path(n).stem().string() + ".pdf"), 200, 256);
    }
    const std::string log = gw.log();
    EXPECT_NE(log.find("N-SET Image Box received from DCMPSTAT"), std::string::npos) << log;
    EXPECT_NE(log.find("N-ACTION Print received from DCMPSTAT"), std::string::npos) << log;
}

}  // namespace
}  // namespace zovik::e2e
