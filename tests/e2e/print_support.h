#pragma once
// A gateway run that converts prints: private folders, a free port, messaging and printing off,
// and readers for the files it writes.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <set>

#include "build_dirs.h"
#include "gateway_run.h"
#include "platform/run_command.h"

namespace zovik::e2e {

using namespace std::chrono_literals;

class PrintGateway {
  public:
    // Starts the gateway on a free port of 24000-24999 and waits until it has started.
    // `extra_settings` ("\"key\": value, ...") are added last, so they win over the above.
    explicit PrintGateway(const fs::path& root, const std::string& extra_settings = {}) : root_(root) {
        StartedGateway started = start_gateway(
            root_, 24000,
            [&](int port) {
                write_file(data_dir() / "settings.json",
                           "{\"scp_port\": " + std::to_string(port) + ", \"images_directory\": \"" +
                               images().string() + "/\", \"pdfs_directory\": \"" + pdfs().string() +
                               "/\", \"print_enabled\": false, \"whatsapp_image_enabled\": "
                               "false, \"whatsapp_pdf_enabled\": false, "
                               "\"telegram_image_enabled\": false, \"telegram_pdf_enabled\": "
                               "false" +
                               (extra_settings.empty() ? "" : ", " + extra_settings) + "}");
            },
            {"--no-tray", "--skip-whatsapp"});
        port_ = started.port;
        run_ = std::move(started.run);
    }
    // The gateway ends cleanly on an interrupt, and a sanitizer build reports nothing.
    ~PrintGateway() {
        if (!run_) return;
        run_->signal(SIGINT);
        EXPECT_EQ(run_->wait(15s), 0);
        const std::string err = run_->err();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    }
    bool wait_started() {
        return eventually([&] { return log().find("started successfully") != std::string::npos; },
                          30s);
    }
    int port() const { return port_; }
    fs::path data_dir() const {
        return root_ / "home" / ".local" / "share" / "ZOVIK DICOM Gateway";
    }
    // The temp folder of this user (the tests' TMPDIR is private, so it is never taken).
    fs::path temp_folder() const { return root_ / "tmp" / user_temp_name(); }
    static std::string user_temp_name() { return e2e::user_temp_name(); }
    fs::path images() const { return root_ / "out" / "image"; }
    fs::path pdfs() const { return root_ / "out" / "pdf"; }
    std::string log() const { return read_file(data_dir() / "logs" / "zovik_dicom_gateway.log"); }
    GatewayRun& run() { return *run_; }

    static std::set<std::string> names_in(const fs::path& dir) {
        std::set<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            out.insert(it->path().filename().string());
        return out;
    }
    bool temp_folder_empty() const { return names_in(temp_folder()).empty(); }

  private:
    fs::path root_;
    int port_ = 0;
    std::unique_ptr<GatewayRun> run_;
};

struct JobRow {
    std::string status, dicom_path, message, patient_id;
};

// The rows of jobs.db in id order; empty while the file cannot be read.
inline std::vector<JobRow> job_rows(const fs::path& db_path) {
    std::vector<JobRow> rows;
    try {
        if (!fs::exists(db_path)) return rows;
        SQLite::Database db(db_path, SQLite::OPEN_READONLY, 2000);
        SQLite::Statement q(db,
                            "SELECT status, dicom_path, message, patient_id FROM jobs ORDER BY id");
        while (q.executeStep())
            rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(),
                            q.getColumn(2).getString(), q.getColumn(3).getString()});
    } catch (const std::exception&) {
        rows.clear();
    }
    return rows;
}

struct ClientRun {
    platform::CommandResult result;
    std::vector<std::string> image_box_uids;
};

// Runs the print client tool against the gateway.
inline ClientRun print_with_client(int port, std::vector<std::string> extra) {
    std::vector<std::string> argv = {test::in_binary_dir("bin/zovik_print_client"), "--port",
                                     std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ClientRun run{platform::run_command(argv, 60s), {}};
    const std::regex uid_line("image_box_uid=([0-9.]+)");
    for (std::sregex_iterator it(run.result.out.begin(), run.result.out.end(), uid_line), end;
         it != end; ++it)
        run.image_box_uids.push_back((*it)[1]);
    return run;
}

// The last 12 characters of a UID without its dots: the unique part of an output name.
inline std::string uid_part(std::string uid) {
    std::erase(uid, '.');
    return uid.size() > 12 ? uid.substr(uid.size() - 12) : uid;
}

struct JpegHeader {
    bool baseline = false;
    int width = 0, height = 0, components = 0;
};

// Reads the frame header of a JPEG file.
inline JpegHeader jpeg_header(const fs::path& path) {
    const std::string d = read_file(path);
    JpegHeader h;
    std::size_t i = 2;
    if (d.size() < 4 || static_cast<unsigned char>(d[0]) != 0xFF ||
        static_cast<unsigned char>(d[1]) != 0xD8)
        return h;
    while (i + 9 < d.size()) {
        if (static_cast<unsigned char>(d[i]) != 0xFF) return h;
        const unsigned marker = static_cast<unsigned char>(d[i + 1]);
        const std::size_t len =
            (static_cast<unsigned char>(d[i + 2]) << 8) | static_cast<unsigned char>(d[i + 3]);
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            h.baseline = marker == 0xC0;
            h.height =
                (static_cast<unsigned char>(d[i + 5]) << 8) | static_cast<unsigned char>(d[i + 6]);
            h.width =
                (static_cast<unsigned char>(d[i + 7]) << 8) | static_cast<unsigned char>(d[i + 8]);
            h.components = static_cast<unsigned char>(d[i + 9]);
            return h;
        }
        i += 2 + len;
    }
    return h;
}

// Checks the PDF: qpdf finds nothing wrong, one A4 page, one Flate RGB image of the given size.
inline void expect_image_page(const fs::path& pdf, int width, int height) {
    const auto check = platform::run_command({"qpdf", "--check", pdf.string()}, 60s);
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("No syntax or stream encoding errors found"), std::string::npos)
        << check.out;
    const auto info = platform::run_command({"pdfinfo", pdf.string()}, 60s);
    EXPECT_NE(info.out.find("Pages:           1\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info.out;
    const auto list = platform::run_command({"pdfimages", "-list", pdf.string()}, 60s);
    std::istringstream lines(list.out);
    std::string line;
    std::vector<std::string> rows;
    while (std::getline(lines, line)) rows.push_back(line);
    ASSERT_EQ(rows.size(), 3u) << list.out;  // two heading lines and one image
    std::istringstream f(rows[2]);
    std::string page, num, type, w, h, color, comp, bpc, enc;
    f >> page >> num >> type >> w >> h >> color >> comp >> bpc >> enc;
    EXPECT_EQ(w, std::to_string(width));
    EXPECT_EQ(h, std::to_string(height));
    EXPECT_EQ(color, "rgb");
    EXPECT_EQ(enc, "image") << "the page image must be Flate pixels, never DCT";
}

}  // namespace zovik::e2e
