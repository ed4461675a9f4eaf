// Print-management handlers: just enough of the printer's side of Basic Grayscale and Basic
// Color Print Management for a modality to complete a print. Film sessions, film boxes and
// image boxes live with the association that made them (print_objects.h); every printed image
// box becomes one DICOM file in the temp folder, where the watcher picks it up.
#include "dicom_scp/handlers.h"

#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcwcache.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "dicom_scp/print_objects.h"
#include "platform/env.h"
#include "runtime/clock.h"
#include "runtime/constants.h"
#include "runtime/dicom_charset.h"
#include "runtime/film_layout.h"
#include "runtime/logger.h"
#include "runtime/text.h"

namespace zovik::scp {

namespace {

constexpr const char* FILM_SESSION_CLASS = UID_BasicFilmSessionSOPClass;
constexpr const char* FILM_BOX_CLASS = UID_BasicFilmBoxSOPClass;
constexpr const char* GRAYSCALE_IMAGE_BOX_CLASS = UID_BasicGrayscaleImageBoxSOPClass;
constexpr const char* COLOR_IMAGE_BOX_CLASS = UID_BasicColorImageBoxSOPClass;
constexpr const char* ANNOTATION_BOX_CLASS = UID_BasicAnnotationBoxSOPClass;
constexpr std::uint16_t ACTION_PRINT = 1;
// Characters of the patient part of a temp file name: at most 160 UTF-8 bytes, so a name stays
// well under the 255 bytes (or UTF-16 units) that file systems allow.
constexpr std::size_t PATIENT_PART_MAX = 40;

using DatasetPtr = std::unique_ptr<DcmDataset>;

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

// Calls fn for every element of an item, or every item of a sequence, in order. DCMTK's
// getElement(i) and getItem(i) seek from the start of the list on each call, which makes a plain
// index loop quadratic in the number of entries a modality sent.
template <typename Fn>
void for_each_element(DcmItem& item, Fn&& fn) {
    for (DcmObject* o = item.nextInContainer(nullptr); o != nullptr; o = item.nextInContainer(o))
        fn(*static_cast<DcmElement*>(o));
}

template <typename Fn>
void for_each_item(DcmSequenceOfItems& sequence, Fn&& fn) {
    for (DcmObject* o = sequence.nextInContainer(nullptr); o != nullptr;
         o = sequence.nextInContainer(o))
        fn(*static_cast<DcmItem*>(o));
}

// Every top-level attribute of `changes` replaces the attribute of the same tag in `target`.
void merge_into(DcmDataset& target, DcmDataset& changes) {
    std::vector<DcmElement*> elements;
    for_each_element(changes, [&](DcmElement& e) { elements.push_back(&e); });
    for (DcmElement* element : elements) {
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
    bool found = false;
    for_each_item(*sequence,
                  [&](DcmItem& item) { found = found || item.tagExists(DCM_PixelData); });
    return found;
}

bool carries_pixels(DcmDataset& dataset) {
    return dataset.tagExists(DCM_PixelData) ||
           sequence_item_has_pixels(dataset, DCM_BasicGrayscaleImageSequence) ||
           sequence_item_has_pixels(dataset, DCM_BasicColorImageSequence);
}

// A copy of `from` without its pixel data: the top-level PixelData is left out, and so is the
// PixelData of every item of the image sequences. Pixels are never copied on the way.
DatasetPtr copy_without_pixels(DcmDataset& from) {
    auto out = std::make_unique<DcmDataset>();
    for_each_element(from, [&](DcmElement& element) {
        const DcmTagKey key = element.getTag();
        if (key == DCM_PixelData) return;
        if (key != DCM_BasicGrayscaleImageSequence && key != DCM_BasicColorImageSequence) {
            out->insert(static_cast<DcmElement*>(element.clone()), OFTrue);
            return;
        }
        auto* stripped = new DcmSequenceOfItems(element.getTag());
        for_each_item(static_cast<DcmSequenceOfItems&>(element), [&](DcmItem& item) {
            auto* copy = new DcmItem();
            for_each_element(item, [&](DcmElement& e) {
                if (e.getTag() != DCM_PixelData)
                    copy->insert(static_cast<DcmElement*>(e.clone()), OFTrue);
            });
            stripped->append(copy);
        });
        out->insert(stripped, OFTrue);
    });
    return out;
}

PrintObjects& objects_of(const NRequest& req) {
    if (req.objects == nullptr) throw std::logic_error("the request has no association");
    return *req.objects;
}

// The film session a film box names in its ReferencedFilmSessionSequence; empty when none.
std::string referenced_session(DcmItem* attributes) {
    if (attributes == nullptr) return {};
    DcmItem* item = nullptr;
    if (attributes->findAndGetSequenceItem(DCM_ReferencedFilmSessionSequence, item, 0).bad() ||
        item == nullptr)
        return {};
    return string_of(*item, DCM_ReferencedSOPInstanceUID);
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

// Print files hold patient images: readable by their owner only (0600 on POSIX), set before
// the first byte is written.
void restrict_to_owner(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, ec);
    if (ec) log().warn("Could not restrict the permissions of {}: {}", text::path_text(path), ec.message());
}

// Preamble, prefix and meta group (written by DcmMetaInfo), then the data set, all Explicit VR
// Little Endian. A file that could not be written whole is removed, so the watcher never
// converts half an image.
void write_part10(const std::filesystem::path& path, DcmMetaInfo& meta, DcmDataset& content) {
    OFCondition cond;
    {
        // The path's native form: wide characters on Windows, so a user folder with letters
        // outside the system code page still works.
        DcmOutputFileStream out{OFFilename(path.c_str())};
        cond = out.status();
        if (cond.bad()) check(cond, ("cannot create " + text::path_text(path)).c_str());
        restrict_to_owner(path);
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
        check(cond, ("cannot write " + text::path_text(path)).c_str());
    }
}

// A pending temp file: the snapshot taken under the cache mutex and the UID to name it by.
struct PendingWrite {
    DatasetPtr dataset;
    std::string uid;
};

void insert_copy(DcmItem& target, DcmItem& source, const DcmTagKey& key) {
    DcmElement* element = nullptr;
    if (source.findAndGetElement(key, element).bad() || element == nullptr) return;
    target.insert(static_cast<DcmElement*>(element->clone()), OFTrue);
}

// The Presentation LUT an item references (ReferencedPresentationLUTSequence) is copied into
// it, so the file carries the curve and not only its UID.
void resolve_presentation_lut(PrintObjects& objects, DcmItem& target) {
    DcmItem* reference = nullptr;
    if (target.findAndGetSequenceItem(DCM_ReferencedPresentationLUTSequence, reference, 0).bad() ||
        reference == nullptr)
        return;
    const auto lut = objects.others.find(string_of(*reference, DCM_ReferencedSOPInstanceUID));
    if (lut == objects.others.end() || !lut->second) return;
    insert_copy(target, *lut->second, DCM_PresentationLUTSequence);
    insert_copy(target, *lut->second, DCM_PresentationLUTShape);
}

// Patient Name and ID of the first image item that has them (modalities may put them there).
bool copy_patient_from_items(DcmItem& out, DcmItem& holder) {
    for (const DcmTagKey& key : {DCM_BasicGrayscaleImageSequence, DCM_BasicColorImageSequence}) {
        DcmSequenceOfItems* sequence = nullptr;
        if (holder.findAndGetSequence(key, sequence).bad() || sequence == nullptr) continue;
        bool found = false;
        for_each_item(*sequence, [&](DcmItem& item) {
            if (found) return;
            if (string_of(item, DCM_PatientName).empty() && string_of(item, DCM_PatientID).empty())
                return;
            insert_copy(out, item, DCM_PatientName);
            insert_copy(out, item, DCM_PatientID);
            insert_copy(out, item, DCM_SpecificCharacterSet);
            found = true;
        });
        if (found) return true;
    }
    return false;
}

// Image boxes carry no patient attributes of their own: a film is named after, in order, the
// patient of its image items, the film session's label, its first annotation text, or else the
// calling AE title and the time, so that films of one site can be told apart.
void name_the_film(DcmDataset& out, const std::vector<DcmItem*>& image_holders,
                   const std::string& session_label, const std::vector<std::string>& annotations,
                   const std::string& calling_ae) {
    if (!string_of(out, DCM_PatientID).empty() || !string_of(out, DCM_PatientName).empty()) return;
    for (DcmItem* holder : image_holders)
        if (holder != nullptr && copy_patient_from_items(out, *holder)) return;
    std::string name = text::trim(session_label);
    for (const std::string& a : annotations)
        if (name.empty()) name = text::trim(a);
    if (name.empty())
        name = (calling_ae.empty() ? std::string("UNKNOWN") : calling_ae) + "_" +
               timefmt::local(system_clock().now(), "%Y%m%d_%H%M%S");
    put_string(out, DCM_PatientName, name);
    put_string(out, DCM_PatientID, name);
}

std::string session_label(PrintObjects& objects, const std::string& session) {
    const auto it = objects.sessions.find(session);
    return it == objects.sessions.end() ? std::string() : string_of(*it->second.set, DCM_FilmSessionLabel);
}

std::vector<std::string> annotation_texts(PrintObjects& objects, const PrintObjects::FilmBox& box) {
    std::vector<std::string> texts;
    for (const std::string& uid : box.annotation_boxes) {
        const auto it = objects.others.find(uid);
        if (it == objects.others.end() || !it->second) continue;
        const std::string t = string_of(*it->second, DCM_TextString);
        if (!text::trim(t).empty()) texts.push_back(t);
    }
    return texts;
}

// One film of several images as one data set: the film box's attributes, each image box whole as
// an item of ReferencedImageBoxSequence (in creation order, with their positions), the annotation
// boxes as items of ReferencedBasicAnnotationBoxSequence and the Presentation LUTs resolved.
// Taken under the objects' mutex.
DatasetPtr film_dataset(PrintObjects& objects, const std::string& film_box_uid,
                        const PrintObjects::FilmBox& box, const std::string& calling_ae) {
    auto out = copy_of(*box.set);
    out->findAndDeleteElement(DCM_ReferencedImageBoxSequence);
    out->findAndDeleteElement(DCM_ReferencedBasicAnnotationBoxSequence);
    put_string(*out, DCM_SOPClassUID, FILM_BOX_CLASS);
    put_string(*out, DCM_SOPInstanceUID, film_box_uid);
    resolve_presentation_lut(objects, *out);
    const std::string label = session_label(objects, box.session);
    if (!label.empty()) put_string(*out, DCM_FilmSessionLabel, label);

    auto* images = new DcmSequenceOfItems(DCM_ReferencedImageBoxSequence);
    out->insert(images, OFTrue);
    std::vector<DcmItem*> holders;
    for (const std::string& uid : box.image_boxes) {
        const auto it = objects.image_boxes.find(uid);
        if (it == objects.image_boxes.end()) continue;
        auto* item = new DcmItem();
        for_each_element(*it->second.set, [&](DcmElement& e) {
            item->insert(static_cast<DcmElement*>(e.clone()), OFTrue);
        });
        resolve_presentation_lut(objects, *item);
        images->append(item);
        holders.push_back(item);
    }
    const std::vector<std::string> texts = annotation_texts(objects, box);
    if (!box.annotation_boxes.empty()) {
        auto* annotations = new DcmSequenceOfItems(DCM_ReferencedBasicAnnotationBoxSequence);
        out->insert(annotations, OFTrue);
        for (const std::string& uid : box.annotation_boxes) {
            const auto it = objects.others.find(uid);
            if (it == objects.others.end() || !it->second) continue;
            auto* item = new DcmItem();
            insert_copy(*item, *it->second, DCM_AnnotationPosition);
            insert_copy(*item, *it->second, DCM_TextString);
            annotations->append(item);
        }
    }
    name_the_film(*out, holders, label, texts, calling_ae);
    return out;
}

// The films of several images that hold pixels and were never printed, marked printed.
std::vector<PendingWrite> take_unprinted(PrintObjects& objects, const std::vector<std::string>& uids,
                                         const std::string& calling_ae) {
    std::vector<PendingWrite> writes;
    for (const std::string& uid : uids) {
        const auto it = objects.film_boxes.find(uid);
        if (it == objects.film_boxes.end() || !it->second.several_images() || it->second.printed)
            continue;
        const bool any_pixels = std::any_of(
            it->second.image_boxes.begin(), it->second.image_boxes.end(), [&](const std::string& b) {
                const auto box = objects.image_boxes.find(b);
                return box != objects.image_boxes.end() && box->second.has_pixels;
            });
        if (!any_pixels) continue;
        it->second.printed = true;
        writes.push_back({film_dataset(objects, uid, it->second, calling_ae), uid});
    }
    return writes;
}

}  // namespace

std::filesystem::path _ensure_temp_dir() {
    const std::filesystem::path& folder = paths().TEMP_FOLDER;
    if (!platform::create_private_dirs(folder)) {
        throw std::runtime_error("cannot create the temp folder " + text::path_text(folder) +
                                 " private to this user");
    }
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
    const bool converted = !charset.empty() && probe.convertToUTF8().good();
    std::string raw = string_of(probe, DCM_PatientID);
    // A DCMTK built without character set conversion (the Windows build) refuses: the common
    // character sets are converted here.
    if (!charset.empty() && !converted) {
        if (auto utf8 = dicom_text_to_utf8(raw, charset)) raw = *utf8;
    }
    if (raw.empty()) return "UNKNOWN";

    std::u32string token;
    for (char32_t c : text::decode(raw)) {
        token.push_back(text::is_letter_or_digit(c) || c == U'-' || c == U'_' ? c : U'_');
    }
    // A PatientID may be 64 characters of four UTF-8 bytes each, or far longer from a careless
    // modality: the token is cut so that the whole name stays within file-system limits.
    if (token.size() > PATIENT_PART_MAX) token.resize(PATIENT_PART_MAX);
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
        _ensure_temp_dir() / text::to_path("print_" + stamp + "_" + _safe_patient_id(content) +
                                           "_" + short_uid + ".dcm");

    // DCMTK fills the meta group but always stamps its own implementation class; each file gets
    // a fresh one, so the group is completed first and then written as it stands.
    check(file.validateMetaInfo(EXS_LittleEndianExplicit), "cannot build file meta information");
    DcmMetaInfo* meta = file.getMetaInfo();
    put_string(*meta, DCM_ImplementationClassUID, new_uid());
    check(meta->computeGroupLengthAndPadding(EGL_withGL, EPD_noChange, EXS_LittleEndianExplicit,
                                             EET_ExplicitLength),
          "cannot compute file meta group length");
    write_part10(path, *meta, *content);

    log().info("{} received from {}. Image saved to {}", reason, calling_ae, text::path_text(path));
    return path;
}

NResponse handle_n_create(const NRequest& req) {
    return guarded("N-CREATE", [&] {
        PrintObjects& objects = objects_of(req);
        const std::string sop_class = req.sop_class_uid;
        const std::string instance =
            req.sop_instance_uid.empty() ? new_uid() : req.sop_instance_uid;

        auto response =
            req.dataset != nullptr ? copy_of(*req.dataset) : std::make_unique<DcmDataset>();
        put_string(*response, DCM_SOPClassUID, sop_class);
        put_string(*response, DCM_SOPInstanceUID, instance);

        if (sop_class == FILM_SESSION_CLASS) {
            std::lock_guard lock(objects.mutex);
            objects.erase_session(instance);  // a repeated UID starts afresh
            objects.sessions[instance] = {copy_of(*response), {}};
            objects.last_session = instance;
        } else if (sop_class == FILM_BOX_CLASS) {
            // One image box per position of the display format, of the class of the print
            // management the modality negotiated.
            const std::string format =
                req.dataset != nullptr ? string_of(*req.dataset, DCM_ImageDisplayFormat) : "";
            std::string why;
            const auto layout = film::parse_image_display_format(format, &why);
            if (!layout) {
                log().warn("Film box from {} refused: the image display format '{}' cannot be "
                           "laid out ({})",
                           req.calling_ae, format, why);
                NResponse refused;
                refused.status = STATUS_INVALID_ATTRIBUTE_VALUE;
                return refused;
            }
            const int count = layout->image_count();
            const char* box_class = req.meta_sop_class == UID_BasicColorPrintManagementMetaSOPClass
                                        ? COLOR_IMAGE_BOX_CLASS
                                        : GRAYSCALE_IMAGE_BOX_CLASS;
            std::vector<std::string> uids;
            std::vector<DatasetPtr> sets;
            response->findAndDeleteElement(DCM_ReferencedImageBoxSequence);
            for (int position = 1; position <= count; ++position) {
                const std::string image_box = new_uid();
                auto image_box_set = std::make_unique<DcmDataset>();
                put_string(*image_box_set, DCM_SOPClassUID, box_class);
                put_string(*image_box_set, DCM_SOPInstanceUID, image_box);
                if (count > 1)
                    put_string(*image_box_set, DCM_ImageBoxPosition, std::to_string(position));
                DcmItem* reference = nullptr;
                check(response->findOrCreateSequenceItem(DCM_ReferencedImageBoxSequence,
                                                         reference, position - 1),
                      "cannot add the image box reference");
                put_string(*reference, DCM_ReferencedSOPClassUID, box_class);
                put_string(*reference, DCM_ReferencedSOPInstanceUID, image_box);
                uids.push_back(image_box);
                sets.push_back(std::move(image_box_set));
            }
            // Annotation boxes, when the film box names an annotation format.
            std::vector<std::string> annotations;
            std::vector<DatasetPtr> annotation_sets;
            response->findAndDeleteElement(DCM_ReferencedBasicAnnotationBoxSequence);
            if (req.dataset != nullptr &&
                !text::trim(string_of(*req.dataset, DCM_AnnotationDisplayFormatID)).empty()) {
                for (int position = 1; position <= req.annotation_boxes; ++position) {
                    const std::string uid = new_uid();
                    auto set = std::make_unique<DcmDataset>();
                    put_string(*set, DCM_SOPClassUID, ANNOTATION_BOX_CLASS);
                    put_string(*set, DCM_SOPInstanceUID, uid);
                    put_string(*set, DCM_AnnotationPosition, std::to_string(position));
                    DcmItem* reference = nullptr;
                    check(response->findOrCreateSequenceItem(
                              DCM_ReferencedBasicAnnotationBoxSequence, reference, position - 1),
                          "cannot add the annotation box reference");
                    put_string(*reference, DCM_ReferencedSOPClassUID, ANNOTATION_BOX_CLASS);
                    put_string(*reference, DCM_ReferencedSOPInstanceUID, uid);
                    annotations.push_back(uid);
                    annotation_sets.push_back(std::move(set));
                }
            }

            std::lock_guard lock(objects.mutex);
            std::string session = referenced_session(req.dataset);
            if (!objects.sessions.contains(session)) session = objects.last_session;
            objects.erase_film_box(instance);
            PrintObjects::FilmBox film{copy_of(*response), session, uids, false, {}};
            film.annotation_boxes = annotations;
            objects.film_boxes[instance] = std::move(film);
            if (auto s = objects.sessions.find(session); s != objects.sessions.end())
                s->second.film_boxes.push_back(instance);
            for (std::size_t i = 0; i < uids.size(); ++i)
                objects.image_boxes[uids[i]] = {std::move(sets[i]), instance, false};
            for (std::size_t i = 0; i < annotations.size(); ++i)
                objects.others[annotations[i]] = std::move(annotation_sets[i]);
        } else {
            std::lock_guard lock(objects.mutex);
            objects.others[instance] = copy_of(*response);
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
        PrintObjects& objects = objects_of(req);
        const std::string instance = req.sop_instance_uid;
        const bool has_pixels = req.dataset != nullptr && carries_pixels(*req.dataset);

        DatasetPtr snapshot;
        DatasetPtr reply;
        {
            std::lock_guard lock(objects.mutex);
            DcmDataset* target = objects.find(instance);
            if (target == nullptr) {
                auto fresh = std::make_unique<DcmDataset>();
                put_string(*fresh, DCM_SOPInstanceUID, instance);
                target = fresh.get();
                objects.others[instance] = std::move(fresh);
            }
            if (req.dataset != nullptr) merge_into(*target, *req.dataset);
            // The modality sent the pixels; it does not need them back.
            reply = copy_without_pixels(*target);
            // An image box of a film of several images waits for the film's print.
            bool part_of_film = false;
            std::string session;
            if (auto box = objects.image_boxes.find(instance); box != objects.image_boxes.end()) {
                box->second.has_pixels = box->second.has_pixels || has_pixels;
                if (auto film = objects.film_boxes.find(box->second.film_box);
                    film != objects.film_boxes.end()) {
                    part_of_film = film->second.several_images();
                    session = film->second.session;
                }
            }
            if (has_pixels && !part_of_film) {
                snapshot = copy_of(*target);
                resolve_presentation_lut(objects, *snapshot);
                name_the_film(*snapshot, {snapshot.get()}, session_label(objects, session), {},
                              req.calling_ae);
            }
        }
        if (snapshot) {
            _save_dataset_as_dicom(std::move(snapshot), req.calling_ae, instance,
                                   "N-SET Image Box");
            // Only a file that is on disk spares the next print its own write.
            std::lock_guard lock(objects.mutex);
            if (auto box = objects.image_boxes.find(instance); box != objects.image_boxes.end())
                box->second.written_since_print = true;
        }

        log().info("N-SET: updated SOP Instance {}", instance);
        NResponse result;
        result.dataset = std::move(reply);
        return result;
    });
}

NResponse handle_n_action(const NRequest& req) {
    return guarded("N-ACTION", [&] {
        PrintObjects& objects = objects_of(req);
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
        std::vector<std::string> already_written;  // image boxes whose file their N-SET wrote
        {
            std::lock_guard lock(objects.mutex);
            // The image boxes of one film box: those it created, then those its
            // ReferencedImageBoxSequence names, each once. The set keeps this linear in the size
            // of the sequence however long the modality made it.
            std::unordered_set<std::string> seen;
            const auto print_film_box = [&](const std::string& film_box) {
                const auto it = objects.film_boxes.find(film_box);
                if (it == objects.film_boxes.end()) return;
                if (it->second.several_images()) {
                    // The whole film once per print, its images in their tiles.
                    it->second.printed = true;
                    writes.push_back(
                        {film_dataset(objects, film_box, it->second, req.calling_ae), film_box});
                    return;
                }
                std::vector<std::string> uids = it->second.image_boxes;
                DcmSequenceOfItems* references = nullptr;
                if (it->second.set->findAndGetSequence(DCM_ReferencedImageBoxSequence, references)
                        .good() &&
                    references != nullptr) {
                    for_each_item(*references, [&](DcmItem& reference) {
                        std::string uid = string_of(reference, DCM_ReferencedSOPInstanceUID);
                        if (!uid.empty()) uids.push_back(std::move(uid));
                    });
                }
                for (const std::string& uid : uids) {
                    if (!seen.insert(uid).second) continue;
                    const auto box = objects.image_boxes.find(uid);
                    if (box == objects.image_boxes.end()) continue;
                    if (box->second.written_since_print) {
                        box->second.written_since_print = false;
                        already_written.push_back(uid);
                    } else {
                        auto set = copy_of(*box->second.set);
                        resolve_presentation_lut(objects, *set);
                        name_the_film(*set, {set.get()}, session_label(objects, it->second.session),
                                      annotation_texts(objects, it->second), req.calling_ae);
                        writes.push_back({std::move(set), uid});
                    }
                }
            };
            if (const auto session = objects.sessions.find(instance);
                session != objects.sessions.end()) {
                for (const std::string& film_box : session->second.film_boxes)
                    print_film_box(film_box);
            } else {
                print_film_box(instance);
            }
        }

        for (const std::string& uid : already_written)
            log().info("N-ACTION Print from {}: image box {} was saved at its N-SET",
                       req.calling_ae, uid);
        if (writes.empty() && already_written.empty()) {
            // Nothing to print: the stub keeps a trace of the request; having no pixels, it goes
            // to the failed folder with an error record.
            auto stub = std::make_unique<DcmDataset>();
            put_string(*stub, DCM_SOPInstanceUID, instance);
            put_string(*stub, DCM_SOPClassUID, FILM_BOX_CLASS);
            put_string(*stub, DCM_PatientID, "UNKNOWN");
            auto path =
                _save_dataset_as_dicom(std::move(stub), req.calling_ae, instance, "N-ACTION Print");
            log().warn("N-ACTION Print from {} had no pixel data; stub saved to {}", req.calling_ae,
                       text::path_text(path));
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
        PrintObjects& objects = objects_of(req);
        const std::string instance = req.sop_instance_uid;
        std::unique_lock lock(objects.mutex);
        // A film of several images deleted without a print is written first: nothing the
        // modality sent is lost.
        std::vector<std::string> films{instance};
        if (const auto s = objects.sessions.find(instance); s != objects.sessions.end())
            films = s->second.film_boxes;
        std::vector<PendingWrite> unprinted = take_unprinted(objects, films, req.calling_ae);
        lock.unlock();
        for (PendingWrite& write : unprinted)
            _save_dataset_as_dicom(std::move(write.dataset), req.calling_ae, write.uid,
                                   "N-DELETE Film Box");
        lock.lock();
        if (objects.erase_session(instance)) {
            lock.unlock();
            log().info("N-DELETE: Film Session deleted");
            return NResponse{};
        }
        const bool cached = objects.erase_film_box(instance) ||
                            objects.image_boxes.erase(instance) > 0 ||
                            objects.others.erase(instance) > 0;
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
        put_string(*status, DCM_PrinterName,
                   req.printer_name.empty() ? std::string("ZOVIK_DICOM_GATEWAY") : req.printer_name);
        log().info("N-GET: Printer status requested by {}", req.calling_ae);
        NResponse result;
        result.dataset = std::move(status);
        return result;
    });
}

void write_unprinted_films(PrintObjects& objects, const std::string& calling_ae) {
    try {
        std::vector<PendingWrite> writes;
        {
            std::lock_guard lock(objects.mutex);
            std::vector<std::string> uids;
            for (const auto& [uid, box] : objects.film_boxes) uids.push_back(uid);
            writes = take_unprinted(objects, uids, calling_ae);
        }
        for (PendingWrite& write : writes)
            _save_dataset_as_dicom(std::move(write.dataset), calling_ae, write.uid,
                                   "Association end (film never printed)");
    } catch (...) {
        log_with_trace(log(), spdlog::level::err,
                       fmt::format("Could not write the films left unprinted by {}: {}",
                                   calling_ae, describe_current_exception()));
    }
}

NResponse handle_n_event_report(const NRequest& req) {
    return guarded("N-EVENT-REPORT", [&] {
        log().info("N-EVENT-REPORT received from {}", req.calling_ae);
        return NResponse{};
    });
}

}  // namespace zovik::scp
