// Print-management handlers: just enough of the printer's side of Basic Grayscale and Basic
// Color Print Management for a modality to complete a print. Film sessions, film boxes and
// image boxes live in process-wide caches; every printed image box becomes a DICOM file in
// the temp folder, where the watcher picks it up.
#include "dicom_scp/handlers.h"

#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcwcache.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "runtime/clock.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime/text.h"

namespace zovik::scp {

namespace {

constexpr const char* FILM_SESSION_CLASS = UID_BasicFilmSessionSOPClass;
constexpr const char* FILM_BOX_CLASS = UID_BasicFilmBoxSOPClass;
constexpr const char* GRAYSCALE_IMAGE_BOX_CLASS = UID_BasicGrayscaleImageBoxSOPClass;
constexpr std::uint16_t ACTION_PRINT = 1;

using DatasetPtr = std::unique_ptr<DcmDataset>;

// The three caches shared by every association. Entries leave only through N-DELETE.
struct Caches {
    std::mutex mutex;
    std::map<std::string, DatasetPtr> sessions;  // film session UID -> attribute set
    std::map<std::string, DatasetPtr> boxes;     // film box / image box / other UID -> set
    // image box UID -> owning film box UID, kept in creation order
    std::vector<std::pair<std::string, std::string>> image_box_owners;
};

Caches& caches() {
    static Caches instance;
    return instance;
}

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> logger = get_logger("dicom_scp.handlers");
    return *logger;
}

std::string new_uid() {
    char buffer[100];
    dcmGenerateUniqueIdentifier(buffer, SITE_INSTANCE_UID_ROOT);
    return buffer;
}

void check(const OFCondition& cond, const char* what) {
    if (cond.bad()) throw std::runtime_error(std::string(what) + ": " + cond.text());
}

DatasetPtr copy_of(const DcmDataset& dataset) { return std::make_unique<DcmDataset>(dataset); }

std::string string_of(DcmItem& item, const DcmTagKey& key) {
    OFString value;
    if (item.findAndGetOFStringArray(key, value).bad()) return {};
    return value.c_str();
}

void put_string(DcmItem& item, const DcmTagKey& key, const std::string& value) {
    check(item.putAndInsertString(key, value.c_str()), "cannot set attribute");
}

// Every top-level attribute of `changes` replaces the attribute of the same tag in `target`.
void merge_into(DcmDataset& target, DcmDataset& changes) {
    for (unsigned long i = 0; i < changes.card(); ++i) {
        DcmElement* element = changes.getElement(i);
        if (element == nullptr) continue;
        auto* clone = static_cast<DcmElement*>(element->clone());
        OFCondition cond = target.insert(clone, OFTrue);
        if (cond.bad()) {
            delete clone;
            check(cond, "cannot merge attribute");
        }
    }
}

bool sequence_item_has_pixels(DcmItem& dataset, const DcmTagKey& sequence_key) {
    DcmSequenceOfItems* sequence = nullptr;
    if (dataset.findAndGetSequence(sequence_key, sequence).bad() || sequence == nullptr)
        return false;
    for (unsigned long i = 0; i < sequence->card(); ++i) {
        DcmItem* item = sequence->getItem(i);
        if (item != nullptr && item->tagExists(DCM_PixelData)) return true;
    }
    return false;
}

bool carries_pixels(DcmDataset& dataset) {
    return dataset.tagExists(DCM_PixelData) ||
           sequence_item_has_pixels(dataset, DCM_BasicGrayscaleImageSequence) ||
           sequence_item_has_pixels(dataset, DCM_BasicColorImageSequence);
}

std::string describe_current_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Runs one handler body; any failure is logged with its trace and answered 0x0110 without a
// data set.
template <typename Body>
NResponse guarded(const char* failure_prefix, Body&& body) {
    try {
        return body();
    } catch (...) {
        log_with_trace(
            log(), spdlog::level::err,
            fmt::format("{} handler failed: {}", failure_prefix, describe_current_exception()));
        NResponse failed;
        failed.status = STATUS_PROCESSING_FAILURE;
        return failed;
    }
}

// Preamble, prefix and meta group (written by DcmMetaInfo), then the data set, all Explicit VR
// Little Endian. A file that could not be written whole is removed, so the watcher never
// converts half an image.
void write_part10(const std::filesystem::path& path, DcmMetaInfo& meta, DcmDataset& content) {
    OFCondition cond;
    {
        DcmOutputFileStream out(path.string().c_str());
        cond = out.status();
        if (cond.bad()) check(cond, ("cannot create " + path.string()).c_str());
        DcmWriteCache cache;
        meta.transferInit();
        cond = meta.write(out, EXS_LittleEndianExplicit, EET_ExplicitLength, &cache);
        meta.transferEnd();
        if (cond.good()) {
            content.transferInit();
            cond = content.write(out, EXS_LittleEndianExplicit, EET_ExplicitLength, &cache,
                                 EGL_recalcGL, EPD_noChange);
            content.transferEnd();
        }
        if (cond.good()) {
            out.flush();
            cond = out.status();
        }
    }
    if (cond.bad()) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        check(cond, ("cannot write " + path.string()).c_str());
    }
}

// A pending temp file: the snapshot taken under the cache mutex and the UID to name it by.
struct PendingWrite {
    DatasetPtr dataset;
    std::string uid;
};

}  // namespace

std::filesystem::path _ensure_temp_dir() {
    const std::filesystem::path& folder = paths().TEMP_FOLDER;
    std::filesystem::create_directories(folder);
    return folder;
}

std::string _safe_patient_id(DcmItem* dataset) {
    if (dataset == nullptr) return "UNKNOWN";
    DcmElement* element = nullptr;
    if (dataset->findAndGetElement(DCM_PatientID, element, OFFalse).bad() || element == nullptr) {
        return "UNKNOWN";
    }
    // Decode with the data set's character set where DCMTK can, so letters of other scripts
    // survive as letters; undecodable bytes become replacement characters.
    DcmDataset probe;
    std::string charset = string_of(*dataset, DCM_SpecificCharacterSet);
    if (!charset.empty()) probe.putAndInsertString(DCM_SpecificCharacterSet, charset.c_str());
    probe.insert(static_cast<DcmElement*>(element->clone()), OFTrue);
    if (!charset.empty()) probe.convertToUTF8();
    std::string raw = string_of(probe, DCM_PatientID);
    if (raw.empty()) return "UNKNOWN";

    std::u32string token;
    for (char32_t c : text::decode(raw)) {
        token.push_back(text::is_letter_or_digit(c) || c == U'-' || c == U'_' ? c : U'_');
    }
    return token.empty() ? "UNKNOWN" : text::encode(token);
}

std::filesystem::path _save_dataset_as_dicom(std::unique_ptr<DcmDataset> dataset,
                                             const std::string& calling_ae, const std::string& uid,
                                             const std::string& reason) {
    if (!dataset) throw std::invalid_argument("no data set to save");
    DcmFileFormat file(dataset.release(), OFFalse);  // takes the snapshot over
    DcmDataset* content = file.getDataset();

    std::string file_uid = uid;
    if (file_uid.empty()) file_uid = string_of(*content, DCM_SOPInstanceUID);
    if (file_uid.empty()) file_uid = new_uid();
    if (string_of(*content, DCM_SOPInstanceUID).empty())
        put_string(*content, DCM_SOPInstanceUID, file_uid);
    if (string_of(*content, DCM_SOPClassUID).empty()) {
        put_string(*content, DCM_SOPClassUID, GRAYSCALE_IMAGE_BOX_CLASS);
    }

    std::string short_uid;
    std::copy_if(file_uid.begin(), file_uid.end(), std::back_inserter(short_uid),
                 [](char c) { return c != '.'; });
    short_uid = text::last(short_uid, 16);

    const std::string stamp = timefmt::local(system_clock().now(), "%Y%m%d_%H%M%S_%f");
    const std::filesystem::path path =
        _ensure_temp_dir() /
        ("print_" + stamp + "_" + _safe_patient_id(content) + "_" + short_uid + ".dcm");

    // DCMTK fills the meta group but always stamps its own implementation class; each file gets
    // a fresh one, so the group is completed first and then written as it stands.
    check(file.validateMetaInfo(EXS_LittleEndianExplicit), "cannot build file meta information");
    DcmMetaInfo* meta = file.getMetaInfo();
    put_string(*meta, DCM_ImplementationClassUID, new_uid());
    check(meta->computeGroupLengthAndPadding(EGL_withGL, EPD_noChange, EXS_LittleEndianExplicit,
                                             EET_ExplicitLength),
          "cannot compute file meta group length");
    write_part10(path, *meta, *content);

    log().info("{} received from {}. Image saved to {}", reason, calling_ae, path.string());
    return path;
}

NResponse handle_n_create(const NRequest& req) {
    return guarded("N-CREATE", [&] {
        const std::string sop_class = req.sop_class_uid;
        const std::string instance =
            req.sop_instance_uid.empty() ? new_uid() : req.sop_instance_uid;

        auto response =
            req.dataset != nullptr ? copy_of(*req.dataset) : std::make_unique<DcmDataset>();
        put_string(*response, DCM_SOPClassUID, sop_class);
        put_string(*response, DCM_SOPInstanceUID, instance);

        Caches& c = caches();
        if (sop_class == FILM_SESSION_CLASS) {
            std::lock_guard lock(c.mutex);
            c.sessions[instance] = copy_of(*response);
        } else if (sop_class == FILM_BOX_CLASS) {
            // One grayscale image box per film box, whatever display format was asked for.
            const std::string image_box = new_uid();
            auto image_box_set = std::make_unique<DcmDataset>();
            put_string(*image_box_set, DCM_SOPClassUID, GRAYSCALE_IMAGE_BOX_CLASS);
            put_string(*image_box_set, DCM_SOPInstanceUID, image_box);

            response->findAndDeleteElement(DCM_ReferencedImageBoxSequence);
            DcmItem* reference = nullptr;
            check(response->findOrCreateSequenceItem(DCM_ReferencedImageBoxSequence, reference, 0),
                  "cannot add the image box reference");
            put_string(*reference, DCM_ReferencedSOPClassUID, GRAYSCALE_IMAGE_BOX_CLASS);
            put_string(*reference, DCM_ReferencedSOPInstanceUID, image_box);

            std::lock_guard lock(c.mutex);
            c.boxes[instance] = copy_of(*response);
            c.boxes[image_box] = std::move(image_box_set);
            std::erase_if(c.image_box_owners,
                          [&](const auto& entry) { return entry.first == image_box; });
            c.image_box_owners.emplace_back(image_box, instance);
        } else {
            std::lock_guard lock(c.mutex);
            c.boxes[instance] = copy_of(*response);
        }
        log().info("N-CREATE: {} created", sop_class);

        NResponse result;
        result.sop_instance_uid = instance;
        result.dataset = std::move(response);
        return result;
    });
}

NResponse handle_n_set(const NRequest& req) {
    return guarded("N-SET", [&] {
        const std::string instance = req.sop_instance_uid;
        const bool has_pixels = req.dataset != nullptr && carries_pixels(*req.dataset);

        DatasetPtr snapshot;
        DatasetPtr merged;
        {
            Caches& c = caches();
            std::lock_guard lock(c.mutex);
            DcmDataset* target = nullptr;
            if (auto it = c.boxes.find(instance); it != c.boxes.end()) {
                target = it->second.get();
            } else if (auto s = c.sessions.find(instance); s != c.sessions.end()) {
                target = s->second.get();
            } else {
                auto fresh = std::make_unique<DcmDataset>();
                put_string(*fresh, DCM_SOPInstanceUID, instance);
                target = fresh.get();
                c.boxes[instance] = std::move(fresh);
            }
            if (req.dataset != nullptr) merge_into(*target, *req.dataset);
            merged = copy_of(*target);
            if (has_pixels) snapshot = copy_of(*target);
        }
        if (snapshot)
            _save_dataset_as_dicom(std::move(snapshot), req.calling_ae, instance,
                                   "N-SET Image Box");

        log().info("N-SET: updated SOP Instance {}", instance);
        NResponse result;
        result.dataset = std::move(merged);
        return result;
    });
}

NResponse handle_n_action(const NRequest& req) {
    return guarded("N-ACTION", [&] {
        const std::uint16_t action = req.action_type_id;
        const std::string instance = req.sop_instance_uid;
        if (action != 0 && action != ACTION_PRINT) {
            log().warn("Unsupported N-ACTION type {} from {}", action, req.calling_ae);
            NResponse refused;
            refused.status = STATUS_PROCESSING_FAILURE;
            return refused;
        }

        std::vector<PendingWrite> writes;
        if (req.dataset != nullptr && (req.dataset->tagExists(DCM_PixelData) ||
                                       req.dataset->tagExists(DCM_BasicGrayscaleImageSequence) ||
                                       req.dataset->tagExists(DCM_BasicColorImageSequence))) {
            writes.push_back({copy_of(*req.dataset), instance});
        }
        {
            Caches& c = caches();
            std::lock_guard lock(c.mutex);
            std::vector<std::string> image_boxes;
            auto add_unique = [&](const std::string& uid) {
                if (std::find(image_boxes.begin(), image_boxes.end(), uid) == image_boxes.end()) {
                    image_boxes.push_back(uid);
                }
            };
            for (const auto& [image_box, owner] : c.image_box_owners) {
                if (owner == instance) add_unique(image_box);
            }
            if (auto it = c.boxes.find(instance); it != c.boxes.end()) {
                DcmSequenceOfItems* references = nullptr;
                if (it->second->findAndGetSequence(DCM_ReferencedImageBoxSequence, references)
                        .good() &&
                    references != nullptr) {
                    for (unsigned long i = 0; i < references->card(); ++i) {
                        std::string uid =
                            string_of(*references->getItem(i), DCM_ReferencedSOPInstanceUID);
                        if (!uid.empty()) add_unique(uid);
                    }
                }
            }
            for (const std::string& uid : image_boxes) {
                if (auto it = c.boxes.find(uid); it != c.boxes.end())
                    writes.push_back({copy_of(*it->second), uid});
            }
            // Printing a film session prints every cached image box of every film box.
            if (c.sessions.contains(instance)) {
                for (const auto& entry : c.image_box_owners) {
                    if (auto it = c.boxes.find(entry.first); it != c.boxes.end()) {
                        writes.push_back({copy_of(*it->second), entry.first});
                    }
                }
            }
        }

        if (writes.empty()) {
            auto stub = std::make_unique<DcmDataset>();
            put_string(*stub, DCM_SOPInstanceUID, instance);
            put_string(*stub, DCM_SOPClassUID, FILM_BOX_CLASS);
            put_string(*stub, DCM_PatientID, "UNKNOWN");
            auto path =
                _save_dataset_as_dicom(std::move(stub), req.calling_ae, instance, "N-ACTION Print");
            log().warn("N-ACTION Print from {} had no pixel data; stub saved to {}", req.calling_ae,
                       path.string());
        } else {
            for (PendingWrite& write : writes) {
                _save_dataset_as_dicom(std::move(write.dataset), req.calling_ae, write.uid,
                                       "N-ACTION Print");
            }
        }

        return NResponse{};  // success with an empty action reply
    });
}

NResponse handle_n_delete(const NRequest& req) {
    return guarded("N-DELETE", [&] {
        const std::string instance = req.sop_instance_uid;
        Caches& c = caches();
        std::unique_lock lock(c.mutex);
        if (c.sessions.erase(instance) > 0) {
            lock.unlock();
            log().info("N-DELETE: Film Session deleted");
            return NResponse{};
        }
        for (const auto& [image_box, owner] : c.image_box_owners) {
            if (owner == instance) c.boxes.erase(image_box);
        }
        std::erase_if(c.image_box_owners,
                      [&](const auto& entry) { return entry.second == instance; });
        const bool cached = c.boxes.erase(instance) > 0;
        lock.unlock();
        if (!cached) log().info("N-DELETE: SOP Instance {} deleted (not cached)", instance);
        return NResponse{};
    });
}

NResponse handle_n_get(const NRequest& req) {
    return guarded("N-GET", [&] {
        auto status = std::make_unique<DcmDataset>();
        put_string(*status, DCM_PrinterStatus, "NORMAL");
        put_string(*status, DCM_PrinterStatusInfo, "NORMAL");
        put_string(*status, DCM_PrinterName, "ZOVIK_DICOM_GATEWAY");
        log().info("N-GET: Printer status requested by {}", req.calling_ae);
        NResponse result;
        result.dataset = std::move(status);
        return result;
    });
}

NResponse handle_n_event_report(const NRequest& req) {
    return guarded("N-EVENT-REPORT", [&] {
        log().info("N-EVENT-REPORT received from {}", req.calling_ae);
        return NResponse{};
    });
}

}  // namespace zovik::scp
