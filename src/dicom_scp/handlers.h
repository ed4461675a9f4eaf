#pragma once
// Print-management handlers. The SCP (scp.cpp) is the only code that speaks DCMTK's network
// layer; it turns each N-service request into an NRequest, calls the handler and sends the
// NResponse. Handlers see data sets and return DIMSE statuses; they never throw.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zovik::scp {

struct PrintObjects;

inline constexpr std::uint16_t STATUS_SUCCESS = 0x0000;
inline constexpr std::uint16_t STATUS_PROCESSING_FAILURE = 0x0110;
inline constexpr std::uint16_t STATUS_INVALID_ATTRIBUTE_VALUE = 0x0106;

struct NRequest {
    std::string calling_ae;        // "UNKNOWN" when it cannot be read
    std::string peer_address;      // "?" when it cannot be read
    std::string sop_class_uid;     // Affected (N-CREATE, N-EVENT-REPORT) or Requested SOP Class UID
    std::string sop_instance_uid;  // Affected or Requested SOP Instance UID; may be empty for N-CREATE
    std::uint16_t action_type_id = 0;  // N-ACTION
    std::uint16_t event_type_id = 0;   // N-EVENT-REPORT
    std::vector<DcmTagKey> attribute_identifiers;  // N-GET
    // Attribute list (N-CREATE), modification list (N-SET), action information (N-ACTION) or
    // event information (N-EVENT-REPORT); null when the request carried none.
    DcmDataset* dataset = nullptr;
    // The print objects of the association the request came on; the print handlers fail without.
    PrintObjects* objects = nullptr;
    // The abstract syntax of the presentation context the request came on (a print management
    // meta SOP class, or the SOP class itself).
    std::string meta_sop_class;
    std::string printer_name;  // the gateway's AE title, answered as the Printer Name
    int annotation_boxes = 2;  // annotation boxes a film box with an annotation format gets
};

struct NResponse {
    std::uint16_t status = STATUS_SUCCESS;
    std::string sop_instance_uid;          // N-CREATE: the instance created (Affected SOP Instance UID)
    std::unique_ptr<DcmDataset> dataset;   // null: no data set in the response
};

NResponse handle_n_create(const NRequest& req);
NResponse handle_n_set(const NRequest& req);
NResponse handle_n_action(const NRequest& req);
NResponse handle_n_delete(const NRequest& req);
NResponse handle_n_get(const NRequest& req);
NResponse handle_n_event_report(const NRequest& req);
// Writes every film of several images that holds pixels but was never printed (the modality
// ended its association without N-ACTION), so no image it sent is lost.
void write_unprinted_films(PrintObjects& objects, const std::string& calling_ae);

// The temp folder of the printed films, created when missing.
std::filesystem::path _ensure_temp_dir();
// The patient token of a temp file name: PatientID with every character other than a letter
// or digit of any script, "-" or "_" replaced by "_", cut to its first 40 characters; "UNKNOWN"
// when absent, empty or null.
std::string _safe_patient_id(DcmItem* dataset);
// Writes `dataset` (a snapshot nobody else holds) as a Part 10 file in Explicit VR Little Endian
// named "print_{stamp}_{patient_id}_{short_uid}.dcm" in the temp folder and returns its path.
// uid names the file (else the set's SOPInstanceUID, else a new UID). Throws on failure.
std::filesystem::path _save_dataset_as_dicom(std::unique_ptr<DcmDataset> dataset,
                                             const std::string& calling_ae, const std::string& uid,
                                             const std::string& reason = "Print image");

}  // namespace zovik::scp
