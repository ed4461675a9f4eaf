#pragma once
// Shared pieces of the handler tests: a private data folder for the test process, the temp
// folder's print files, and a log capture on the handlers' logger.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/constants.h"
#include "runtime/logger.h"

namespace zovik::scp::test {

namespace fs = std::filesystem;

// HOME and TMPDIR point at a fresh folder before the data locations are first resolved, so the
// handlers write their temp files there and nothing touches the developer's own folders.
class PrivateDataFolder : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zovik_handlers_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) FAIL() << "cannot create a temporary folder";
        root_ = pattern;
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "tmp");
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

  private:
    fs::path root_;
};

inline fs::path temp_folder() { return paths().TEMP_FOLDER; }

// The print files in the temp folder, sorted by name.
inline std::vector<fs::path> print_files() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp_folder(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("print_") && name.ends_with(".dcm")) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

inline void clear_temp_folder() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp_folder(), ec))
        fs::remove_all(entry.path(), ec);
}

inline std::string new_uid() {
    char buffer[100];
    dcmGenerateUniqueIdentifier(buffer, SITE_INSTANCE_UID_ROOT);
    return buffer;
}

inline std::string text_of(DcmItem& item, const DcmTagKey& key) {
    OFString value;
    item.findAndGetOFStringArray(key, value);
    return value.c_str();
}

// Keeps the lines the handlers log while it lives.
class HandlerLogCapture {
  public:
    HandlerLogCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)),
          logger_(get_logger("dicom_scp.handlers")) {
        sink_->set_pattern("%l - %v");
        logger_->sinks().push_back(sink_);
    }
    ~HandlerLogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    bool contains(const std::string& line) const {
        for (const std::string& l : lines())
            if (l.find(line) != std::string::npos) return true;
        return false;
    }

  private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace zovik::scp::test
