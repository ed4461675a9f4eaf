#pragma once
// DICOM file -> JPG and/or one-page A4 PDF, named after patient, study date, time and UID.
#include <filesystem>
#include <string>

#include "converter/conversion_result.h"
#include "runtime/config.h"

namespace zovik {

class DicomConverter {
  public:
    // Copies the settings map and creates both output folders (throws when that fails).
    explicit DicomConverter(Json settings = Json::object());

    // Refreshes the settings from the settings file (keeping the ones it has when the file cannot
    // be read), then converts. Never throws for a bad file: the record carries status "error"
    // and the failure text. The file is named by `dicom_path` and read from `read_from` when
    // given (the watcher's descriptor path of the file it opened).
    ConversionResult convert(const std::filesystem::path& dicom_path,
                             const std::filesystem::path& read_from = {});

    bool save_jpg_enabled() const;
    bool save_pdf_enabled() const;
    const std::string& images_dir() const { return images_dir_; }
    const std::string& pdfs_dir() const { return pdfs_dir_; }
    int jpg_quality() const { return jpg_quality_; }
    const Json& settings() const { return settings_; }

  private:
    void apply_settings();
    void refresh();
    void convert_file(const std::filesystem::path& dicom_path, const std::filesystem::path& source,
                      ConversionResult& result);

    Json settings_;
    std::string images_dir_;
    std::string pdfs_dir_;
    // The folders the settings named when the ones above were chosen (they differ when a named
    // folder could not be created and the default is used instead).
    std::string images_wanted_;
    std::string pdfs_wanted_;
    int jpg_quality_ = 95;
};

}  // namespace zovik
