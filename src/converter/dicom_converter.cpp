#include "converter/dicom_converter.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/format.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>

#include "converter/input_check.h"
#include "converter/film_compose.h"
#include "converter/film_text.h"
#include "converter/jpg_writer.h"
#include "converter/output_file.h"
#include "converter/path_text.h"
#include "converter/pdf_writer.h"
#include "converter/pixels.h"
#include "converter/study_fields.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime/sanitize.h"

namespace zovik {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("converter"); }

std::string folder_setting(const Json& settings, const char* key, const std::string& fallback) {
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_string() || it->get<std::string>().empty()) return fallback;
    return it->get<std::string>();
}

// A failure that no later attempt can mend.
class PermanentFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// True when the file carries the Part 10 prefix "DICM" after its 128-byte preamble.
bool has_dicm_prefix(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[132] = {};
    in.read(head, sizeof head);
    return in.gcount() == sizeof head && std::string_view(head + 128, 4) == "DICM";
}

bool create_folder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(utf8_path(folder), ec);
    return !ec && std::filesystem::is_directory(utf8_path(folder), ec);
}

// The folder to write into. A converter made with a folder that cannot be created (a missing
// drive, a path through a file) uses the default folder instead, so an unavailable folder never
// stops the gateway, and keeps it while the settings name that same folder; logged once per
// folder and process. Once a converter runs, a folder newly named that cannot be created fails
// the refresh and the folder in use stays.
std::string usable_folder(const std::string& wanted, const std::string& previous,
                          const std::string& previous_wanted, const std::string& fallback) {
    if (create_folder(wanted)) return wanted;
    if (!previous.empty() && previous_wanted == wanted) return previous;
    if (!previous.empty() || fallback == wanted || !create_folder(fallback))
        throw std::runtime_error("cannot create the output folder " + wanted);
    static std::mutex mutex;
    static std::set<std::string> warned;
    std::lock_guard lock(mutex);
    if (warned.insert(wanted).second)
        logger()->warn("Output folder {} cannot be created; using {} for this run", wanted,
                       fallback);
    return fallback;
}

bool flag(const Json& settings, const char* key) {
    const auto it = settings.find(key);
    return it == settings.end() || truthy(*it);
}

}  // namespace

DicomConverter::DicomConverter(Json settings)
    : settings_(settings.is_object() ? std::move(settings) : Json::object()) {
    apply_settings();
}

bool DicomConverter::save_jpg_enabled() const { return flag(settings_, "save_jpg_enabled"); }
bool DicomConverter::save_pdf_enabled() const { return flag(settings_, "save_pdf_enabled"); }

void DicomConverter::apply_settings() {
    std::string images = folder_setting(settings_, "images_directory", paths().IMAGES_FOLDER);
    std::string pdfs = folder_setting(settings_, "pdfs_directory", paths().PDFS_FOLDER);
    const int quality = sanitize_jpg_quality(
        settings_.contains("jpg_quality") ? settings_["jpg_quality"] : Json(95));
    const std::string images_in_use =
        usable_folder(images, images_dir_, images_wanted_, paths().IMAGES_FOLDER);
    const std::string pdfs_in_use =
        usable_folder(pdfs, pdfs_dir_, pdfs_wanted_, paths().PDFS_FOLDER);
    images_dir_ = images_in_use;
    pdfs_dir_ = pdfs_in_use;
    images_wanted_ = std::move(images);
    pdfs_wanted_ = std::move(pdfs);
    jpg_quality_ = quality;
}

void DicomConverter::refresh() {
    try {
        ConfigManager fresh;
        if (fresh.load_failed) return;  // the last good settings stay in use
        for (auto it = fresh.settings.begin(); it != fresh.settings.end(); ++it)
            settings_[it.key()] = it.value();
        apply_settings();
    } catch (...) {
        log_with_trace(*logger(), spdlog::level::err, "Could not refresh output folders");
    }
}

ConversionResult DicomConverter::convert(const std::filesystem::path& dicom_path,
                                         const std::filesystem::path& read_from) {
    refresh();
    ConversionResult result;
    if (!save_jpg_enabled() && !save_pdf_enabled()) {
        result.message =
            fmt::format("JPG and PDF saving are both disabled; skipping conversion for {}",
                        path_utf8(dicom_path.filename()));
        logger()->info(result.message);
        result.status = "skipped";
        return result;
    }
    // A failure is logged here as a warning: the watcher decides whether the file is tried again
    // or given up, and logs the one error line when it gives up.
    try {
        convert_file(dicom_path, read_from.empty() ? dicom_path : read_from, result);
        result.status = "ok";
        result.message = "Conversion completed";
    } catch (const OutputWriteError& e) {
        logger()->warn("Failed to convert {}: {}", path_utf8(dicom_path), e.what());
        result.status = "error";
        result.message = e.what();
        result.transient_failure = e.transient();
    } catch (const PermanentFailure& e) {
        logger()->warn("Failed to convert {}: {}", path_utf8(dicom_path), e.what());
        result.status = "error";
        result.message = e.what();
        result.permanent_failure = true;
    } catch (const ImageTooLargeError& e) {
        // Too large now is too large at every later attempt.
        logger()->warn("Failed to convert {}: {}", path_utf8(dicom_path), e.what());
        result.status = "error";
        result.message = e.what();
        result.permanent_failure = true;
    } catch (const std::exception& e) {
        logger()->warn("Failed to convert {}: {}", path_utf8(dicom_path), e.what());
        result.status = "error";
        result.message = e.what();
    }
    return result;
}

void DicomConverter::convert_file(const std::filesystem::path& dicom_path,
                                  const std::filesystem::path& source, ConversionResult& result) {
    const std::string name = path_utf8(dicom_path.filename());
    const std::string source_stem = path_utf8(dicom_path.stem());

    if (const auto refused = check_dicom_file(source))
        throw PermanentFailure(fmt::format("Refused {}: {}", name, *refused));

    read_unknown_vr_as_dictionary_vr();
    DcmFileFormat file;
    const OFCondition loaded = file.loadFile(OFFilename(source.c_str()), EXS_Unknown,
                                             EGL_noChange, DCM_MaxReadLength, ERM_autoDetect);
    if (loaded.bad()) {
        // Without the Part 10 prefix the file is something else; with it, it may be cut short.
        if (!has_dicm_prefix(source))
            throw PermanentFailure(fmt::format("{} is not a DICOM file: {}", name, loaded.text()));
        throw std::runtime_error(fmt::format("Cannot read {} as DICOM: {}", name, loaded.text()));
    }
    DcmDataset& dataset = *file.getDataset();
    // Text values in another character set become UTF-8; what cannot be converted is repaired
    // when read.
    // A DCMTK built without character set conversion (the Windows build) refuses; the common
    // character sets are then converted here.
    if (const OFCondition converted = dataset.convertToUTF8();
        converted.bad() && !convert_text_to_utf8(dataset))
        logger()->debug("Character set conversion skipped for {}: {}", name, converted.text());

    const StudyFields fields = extract_study_fields(dataset, source_stem);
    result.patient_id = fields.patient_id;
    result.patient_name = fields.patient_name;
    result.study_date = fields.study_date;
    result.study_time = fields.study_time;
    result.unique_id = fields.unique_id;
    // A film of several images is composed into one picture; any other file holds one image.
    RgbImage image;
    bool landscape = false;
    if (is_composed_film(dataset)) {
        if (!film_has_images(dataset))
            throw PermanentFailure(fmt::format("{} has no pixel data", name));
        ComposedFilm film = compose_film(dataset);
        image = std::move(film.image);
        landscape = film.landscape;
        if (!film.annotations.empty()) image = with_annotations(image, film.annotations);
    } else {
        if (_image_item(dataset) == nullptr)
            throw PermanentFailure(fmt::format("{} has no pixel data", name));
        image = _dataset_to_image(dataset);
    }
    const std::string stem = _build_output_stem(
        fields, source_stem, stem_budget({utf8_path(images_dir_), utf8_path(pdfs_dir_)}));
    const std::string header = pdf_header_text(dataset);
    // The decoded pixels are in the image now; their buffer goes before the encoders need theirs.
    dataset.findAndDeleteElement(DCM_PixelData, OFTrue, OFTrue);
    const bool want_jpg = save_jpg_enabled(), want_pdf = save_pdf_enabled();

    // The page image is compressed while the JPEG is encoded; the files are still written in
    // order, JPG first.
    std::future<CompressedPixels> page_pixels;
    if (want_pdf)
        page_pixels = std::async(std::launch::async, [&image] { return deflate_pixels(image); });

    if (want_jpg) {
        const std::filesystem::path jpg = utf8_path(images_dir_) / utf8_path(stem + ".jpg");
        _save_jpg(image, jpg, jpg_quality_);
        result.jpg = path_utf8(jpg);
        logger()->info("JPG saved: {}", *result.jpg);
    } else {
        logger()->info("JPG saving disabled; skipped for {}", name);
    }
    if (want_pdf) {
        const std::filesystem::path pdf = utf8_path(pdfs_dir_) / utf8_path(stem + ".pdf");
        try {
            write_pdf_page(pdf, image.width, image.height, page_pixels.get().view(), header,
                           text::default_font_files(), landscape);
        } catch (...) {
            // A conversion is whole or not at all: its JPG goes too, and comes again with the
            // next attempt.
            if (result.jpg) {
                std::error_code ec;
                std::filesystem::remove(utf8_path(*result.jpg), ec);
                result.jpg.reset();
            }
            throw;
        }
        result.pdf = path_utf8(pdf);
        logger()->info("PDF saved: {}", *result.pdf);
    } else {
        logger()->info("PDF saving disabled; skipped for {}", name);
    }
}

}  // namespace zovik
