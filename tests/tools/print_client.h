#pragma once
// A DICOM print client on DCMTK that plays a modality: it negotiates the Basic Grayscale or
// Basic Color Print Management Meta SOP Class and sends the N-services of a film session.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmnet/scu.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zovik::testing {

// The answer to one N-request. `sent` is false when the request could not be sent or no
// response came back; `error` then says why.
struct DimseReply {
    bool sent = false;
    std::string error;
    std::uint16_t status = 0xFFFF;
    std::string affected_instance;        // N-CREATE: the instance the SCP created
    std::unique_ptr<DcmDataset> dataset;  // the response's attribute list or action reply
    bool ok() const { return sent && status == 0x0000; }
};

class PrintClient : public DcmSCU {
  public:
    PrintClient(const std::string& host, std::uint16_t port,
                const std::string& calling_ae = "PRINT_SCU",
                const std::string& called_ae = "ZOVIK_SCP");

    // Proposes the colour or grayscale print meta class (Explicit and Implicit VR Little Endian)
    // and opens the association. Returns an empty string on success, else the failure text.
    std::string open(bool color);
    void close();

    DimseReply n_get(const std::string& sop_class, const std::string& instance,
                     const std::vector<DcmTagKey>& attributes = {});
    DimseReply n_create(const std::string& sop_class, const std::string& instance = "",
                        DcmDataset* attributes = nullptr);
    DimseReply n_set(const std::string& sop_class, const std::string& instance,
                     DcmDataset& modifications);
    DimseReply n_action(const std::string& sop_class, const std::string& instance,
                        std::uint16_t action_type, DcmDataset* information = nullptr);
    DimseReply n_delete(const std::string& sop_class, const std::string& instance);
    DimseReply n_event_report(const std::string& sop_class, const std::string& instance,
                              std::uint16_t event_type, DcmDataset* information = nullptr);

  private:
    DimseReply exchange(T_DIMSE_Message& request, DcmDataset* dataset, T_DIMSE_Command expected);

    std::string meta_class_;
    std::uint16_t next_message_id_ = 1;
};

// What one printed image looks like.
struct PrintImage {
    bool color = false;  // RGB with Planar Configuration 1, else 16-bit MONOCHROME2
    std::uint16_t rows = 64;
    std::uint16_t columns = 48;
    std::uint16_t bits_stored = 12;  // grayscale only; 8 bits per sample for colour
    std::string patient_id;          // put into the N-SET when not empty
    std::string patient_name;        // put into the N-SET when not empty
    bool send_image = true;          // false: the image box never gets its N-SET
    bool abort_after_set = false;    // aborts the association right after the N-SET
    int prints = 1;                  // N-ACTION Print requests on the film box
};

// The deterministic test pattern of an image: sample value at (row, column, plane).
std::uint16_t pattern_value(const PrintImage& image, unsigned row, unsigned column, unsigned plane);

// The N-SET modification list of an image box: position 1 and the Basic Grayscale or Basic
// Color Image Sequence with one item carrying the pixel attributes and PixelData.
std::unique_ptr<DcmDataset> make_image_box_modification(const PrintImage& image);

struct SessionStep {
    std::string name;  // e.g. "N-CREATE Film Box"
    DimseReply reply;
};

struct SessionReport {
    std::string connect_error;  // empty when the association was opened
    std::vector<SessionStep> steps;
    std::string film_session_uid;
    std::string film_box_uid;
    std::string image_box_uid;
    std::string image_box_class;
    std::size_t expected_steps = 7;  // the steps of the session asked for
    bool all_success() const;
    const SessionStep* step(const std::string& name) const;
    std::string summary() const;  // one line per step with its status
};

// Runs one complete print session: N-GET Printer, N-CREATE Film Session, N-CREATE Film Box,
// N-SET Image Box with the image, N-ACTION Print on the film box, N-DELETE Film Box,
// N-DELETE Film Session. Stops after the first step that fails to be sent.
SessionReport run_print_session(const std::string& host, std::uint16_t port,
                                const PrintImage& image,
                                const std::string& calling_ae = "PRINT_SCU",
                                const std::string& called_ae = "ZOVIK_SCP");

}  // namespace zovik::testing
