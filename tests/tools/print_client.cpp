/*
 * Plays the client side of a DICOM print session and records how the peer answers each request.
 * The request methods fill a DIMSE message and pass it to exchange(), which sends it, waits for
 * the matching response and turns both into a DimseReply. They all rely on the meta class that
 * open() stores and negotiates, so open() must succeed first. run_print_session() chains the
 * requests, feeds the UIDs from each reply into later ones and gathers the replies in a
 * SessionReport. Image content comes from a formula, so the expected value of a sample can be
 * computed again from its position.
 */
#include "print_client.h"

#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/diutil.h>

#include <cstdio>
#include <sstream>

namespace zovik::testing {

namespace {

// The target must be a DCMTK UID field with room for DIC_UI_LEN characters plus the terminator.
// strlcpy always terminates, and cuts a longer UID without reporting it.
void copy_uid(char* target, const std::string& uid) {
    OFStandard::strlcpy(target, uid.c_str(), DIC_UI_LEN + 1);
}

// The command announces whether a data set follows it, so this value must agree with the pointer
// handed to exchange(), or the two sides would disagree about what comes next.
T_DIMSE_DataSetType dataset_type(const DcmDataset* dataset) {
    return dataset != nullptr ? DIMSE_DATASET_PRESENT : DIMSE_DATASET_NULL;
}

// Four hex digits hold any 16-bit status, so "0x", the digits and the terminator take 7 of the 8
// bytes. For example, 272 becomes "0x0110".
std::string hex_status(std::uint16_t status) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%04X", status);
    return buffer;
}

}  // namespace

// Only stores the connection settings; nothing goes over the network until open().
PrintClient::PrintClient(const std::string& host, std::uint16_t port, const std::string& calling_ae,
                         const std::string& called_ae) {
    setPeerHostName(host.c_str());
    setPeerPort(port);
    setAETitle(calling_ae.c_str());
    setPeerAETitle(called_ae.c_str());
    setACSETimeout(30);
    setDIMSETimeout(60);
    setConnectionTimeout(30);
    // DCMTK applies the DIMSE timeout only in non-blocking mode. In blocking mode a peer that
    // never answers would hang the caller instead of giving a "no response" error after 60
    // seconds.
    setDIMSEBlockingMode(DIMSE_NONBLOCKING);
}

std::string PrintClient::open(bool color) {
    // Kept as a member because exchange() looks up the presentation context by it for each later
    // request. The meta class covers the printer, film session, film box and image box classes, so
    // one context serves them all.
    meta_class_ = color ? UID_BasicColorPrintManagementMetaSOPClass
                        : UID_BasicGrayscalePrintManagementMetaSOPClass;
    OFList<OFString> syntaxes;
    syntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
    syntaxes.push_back(UID_LittleEndianImplicitTransferSyntax);
    // The context must be added before the negotiation that proposes it. Each step runs only if
    // the one before succeeded, so cond holds the first failure.
    OFCondition cond = addPresentationContext(meta_class_.c_str(), syntaxes);
    if (cond.good()) cond = initNetwork();
    if (cond.good()) cond = negotiateAssociation();
    if (cond.bad()) return cond.text();
    // An empty transfer syntax matches whichever of the two was accepted. ID 0 is not a valid
    // context ID and means that none was.
    if (findPresentationContextID(meta_class_.c_str(), "") == 0) {
        return "the print meta SOP class was not accepted";
    }
    return {};
}

void PrintClient::close() {
    // The check makes a call without an open association, or a second call, do nothing.
    if (isConnected()) releaseAssociation();
}

// Sends one request and reads its whole response before returning, so there is one outstanding
// request at a time. Each failure returns early with `sent` still false and `error` set; the
// caller keeps ownership of `dataset`.
DimseReply PrintClient::exchange(T_DIMSE_Message& request, DcmDataset* dataset,
                                 T_DIMSE_Command expected) {
    DimseReply reply;
    const T_ASC_PresentationContextID pc = findPresentationContextID(meta_class_.c_str(), "");
    if (pc == 0) {
        reply.error = "no accepted presentation context";
        return reply;
    }
    OFCondition cond = sendDIMSEMessage(pc, &request, dataset);
    if (cond.bad()) {
        reply.error = std::string("send failed: ") + cond.text();
        return reply;
    }
    T_ASC_PresentationContextID response_pc = 0;
    T_DIMSE_Message response;
    DcmDataset* status_detail = nullptr;
    cond = receiveDIMSECommand(&response_pc, &response, &status_detail);
    // The status detail belongs to the caller of receiveDIMSECommand(). It is not used, and is
    // freed before the error check so that both paths release it; deleting null does nothing.
    delete status_detail;
    if (cond.bad()) {
        reply.error = std::string("no response: ") + cond.text();
        return reply;
    }
    // The response is a union, so its command must be checked before a member is read. A request
    // that the peer sends on its own at this point also ends up here as an error.
    if (response.CommandField != expected) {
        reply.error = "unexpected response command";
        return reply;
    }
    T_DIMSE_DataSetType response_dataset = DIMSE_DATASET_NULL;
    switch (expected) {
        case DIMSE_N_GET_RSP:
            reply.status = response.msg.NGetRSP.DimseStatus;
            response_dataset = response.msg.NGetRSP.DataSetType;
            break;
        case DIMSE_N_SET_RSP:
            reply.status = response.msg.NSetRSP.DimseStatus;
            response_dataset = response.msg.NSetRSP.DataSetType;
            break;
        case DIMSE_N_ACTION_RSP:
            reply.status = response.msg.NActionRSP.DimseStatus;
            response_dataset = response.msg.NActionRSP.DataSetType;
            break;
        case DIMSE_N_CREATE_RSP:
            reply.status = response.msg.NCreateRSP.DimseStatus;
            response_dataset = response.msg.NCreateRSP.DataSetType;
            // The instance UID is optional in this response, and the option bit tells whether it
            // was present. Without it affected_instance stays empty.
            if (response.msg.NCreateRSP.opts & O_NCREATE_AFFECTEDSOPINSTANCEUID) {
                reply.affected_instance = response.msg.NCreateRSP.AffectedSOPInstanceUID;
            }
            break;
        case DIMSE_N_DELETE_RSP:
            reply.status = response.msg.NDeleteRSP.DimseStatus;
            response_dataset = response.msg.NDeleteRSP.DataSetType;
            break;
        case DIMSE_N_EVENT_REPORT_RSP:
            reply.status = response.msg.NEventReportRSP.DimseStatus;
            response_dataset = response.msg.NEventReportRSP.DataSetType;
            break;
        default:
            reply.error = "unsupported response command";
            return reply;
    }
    // A data set that was announced has to be read now; left on the association, it would be in
    // the way of the next response.
    if (response_dataset != DIMSE_DATASET_NULL) {
        DcmDataset* received = nullptr;
        cond = receiveDIMSEDataset(&response_pc, &received);
        if (cond.bad()) {
            delete received;
            reply.error = std::string("response data set lost: ") + cond.text();
            return reply;
        }
        // The reply takes ownership of the received data set.
        reply.dataset.reset(received);
    }
    // Set last, so a reply whose data set was lost does not count as complete, although its status
    // has been filled in.
    reply.sent = true;
    return reply;
}

DimseReply PrintClient::n_get(const std::string& sop_class, const std::string& instance,
                              const std::vector<DcmTagKey>& attributes) {
    // Attribute tags travel as a flat list of group and element numbers, so two attributes give
    // four entries and a ListCount of 4. The request only points into this vector, which must
    // therefore live until exchange() returns.
    std::vector<DIC_US> identifiers;
    for (const DcmTagKey& key : attributes) {
        identifiers.push_back(key.getGroup());
        identifiers.push_back(key.getElement());
    }
    T_DIMSE_Message request{};
    request.CommandField = DIMSE_N_GET_RQ;
    T_DIMSE_N_GetRQ& rq = request.msg.NGetRQ;
    // Each request of this client takes the next number from the same counter, starting at 1.
    rq.MessageID = next_message_id_++;
    copy_uid(rq.RequestedSOPClassUID, sop_class);
    copy_uid(rq.RequestedSOPInstanceUID, instance);
    rq.DataSetType = DIMSE_DATASET_NULL;
    rq.ListCount = static_cast<int>(identifiers.size());
    rq.AttributeIdentifierList = identifiers.empty() ? nullptr : identifiers.data();
    return exchange(request, nullptr, DIMSE_N_GET_RSP);
}

DimseReply PrintClient::n_create(const std::string& sop_class, const std::string& instance,
                                 DcmDataset* attributes) {
    T_DIMSE_Message request{};
    request.CommandField = DIMSE_N_CREATE_RQ;
    T_DIMSE_N_CreateRQ& rq = request.msg.NCreateRQ;
    rq.MessageID = next_message_id_++;
    copy_uid(rq.AffectedSOPClassUID, sop_class);
    // With no instance given, the UID is left out and the SCP chooses one, which comes back in
    // affected_instance. The option bit is what makes DCMTK send the field when it is filled.
    if (!instance.empty()) {
        copy_uid(rq.AffectedSOPInstanceUID, instance);
        rq.opts = O_NCREATE_AFFECTEDSOPINSTANCEUID;
    }
    rq.DataSetType = dataset_type(attributes);
    return exchange(request, attributes, DIMSE_N_CREATE_RSP);
}

DimseReply PrintClient::n_set(const std::string& sop_class, const std::string& instance,
                              DcmDataset& modifications) {
    T_DIMSE_Message request{};
    request.CommandField = DIMSE_N_SET_RQ;
    T_DIMSE_N_SetRQ& rq = request.msg.NSetRQ;
    rq.MessageID = next_message_id_++;
    copy_uid(rq.RequestedSOPClassUID, sop_class);
    copy_uid(rq.RequestedSOPInstanceUID, instance);
    // The modification list is a reference, so there is always a data set to announce.
    rq.DataSetType = DIMSE_DATASET_PRESENT;
    return exchange(request, &modifications, DIMSE_N_SET_RSP);
}

DimseReply PrintClient::n_action(const std::string& sop_class, const std::string& instance,
                                 std::uint16_t action_type, DcmDataset* information) {
    T_DIMSE_Message request{};
    request.CommandField = DIMSE_N_ACTION_RQ;
    T_DIMSE_N_ActionRQ& rq = request.msg.NActionRQ;
    rq.MessageID = next_message_id_++;
    copy_uid(rq.RequestedSOPClassUID, sop_class);
    copy_uid(rq.RequestedSOPInstanceUID, instance);
    rq.ActionTypeID = action_type;
    rq.DataSetType = dataset_type(information);
    return exchange(request, information, DIMSE_N_ACTION_RSP);
}

DimseReply PrintClient::n_delete(const std::string& sop_class, const std::string& instance) {
    T_DIMSE_Message request{};
    request.CommandField = DIMSE_N_DELETE_RQ;
    T_DIMSE_N_DeleteRQ& rq = request.msg.NDeleteRQ;
    rq.MessageID = next_message_id_++;
    copy_uid(rq.RequestedSOPClassUID, sop_class);
    copy_uid(rq.RequestedSOPInstanceUID, instance);
    rq.DataSetType = DIMSE_DATASET_NULL;
    return exchange(request, nullptr, DIMSE_N_DELETE_RSP);
}

// In DICOM this service normally runs from the SCP to the SCU; here the client sends it. Like
// N-CREATE it names the affected class and instance, where the other requests use the requested
// ones.
DimseReply PrintClient::n_event_report(const std::string& sop_class, const std::string& instance,
                                       std::uint16_t event_type, DcmDataset* information) {
    T_DIMSE_Message request{};
    request.CommandField = DIMSE_N_EVENT_REPORT_RQ;
    T_DIMSE_N_EventReportRQ& rq = request.msg.NEventReportRQ;
    rq.MessageID = next_message_id_++;
    copy_uid(rq.AffectedSOPClassUID, sop_class);
    copy_uid(rq.AffectedSOPInstanceUID, instance);
    rq.EventTypeID = event_type;
    rq.DataSetType = dataset_type(information);
    return exchange(request, information, DIMSE_N_EVENT_REPORT_RSP);
}

std::uint16_t pattern_value(const PrintImage& image, unsigned row, unsigned column,
                            unsigned plane) {
    // Row 10, column 20, plane 2 gives 70 + 60 + 170 = 300, which wraps to 44. The plane term
    // shifts the colours apart, so swapped planes show up.
    if (image.color) return static_cast<std::uint16_t>((row * 7 + column * 3 + plane * 85) % 256);
    const unsigned max_value = (1u << image.bits_stored) - 1;
    // The result stays within bits_stored bits. With 12 bits and 48 columns, row 2, column 20 is
    // sample 116, and 116 * 37 = 4292 wraps to 196. As 37 is odd, values repeat only after 4096
    // samples, so all 3072 samples of a default image differ.
    return static_cast<std::uint16_t>((row * image.columns + column) * 37u % (max_value + 1));
}

std::unique_ptr<DcmDataset> make_image_box_modification(const PrintImage& image) {
    auto modification = std::make_unique<DcmDataset>();
    // Position 1 is the only one on the STANDARD\1,1 film that run_print_session() asks for.
    modification->putAndInsertUint16(DCM_ImageBoxPosition, 1);
    if (!image.patient_id.empty())
        modification->putAndInsertString(DCM_PatientID, image.patient_id.c_str());
    if (!image.patient_name.empty()) {
        // ISO_IR 192 declares UTF-8, so the patient name must be passed in as UTF-8.
        modification->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
        modification->putAndInsertString(DCM_PatientName, image.patient_name.c_str());
    }

    DcmItem* item = nullptr;
    // Creates the sequence and its first item if needed. The item belongs to the modification, so
    // it must not be deleted here.
    modification->findOrCreateSequenceItem(
        image.color ? DCM_BasicColorImageSequence : DCM_BasicGrayscaleImageSequence, item, 0);
    item->putAndInsertUint16(DCM_Rows, image.rows);
    item->putAndInsertUint16(DCM_Columns, image.columns);
    // The backslash separates two DICOM values, 1 and 1, meaning square pixels.
    item->putAndInsertString(DCM_PixelAspectRatio, "1\\1");
    const std::size_t pixels = std::size_t(image.rows) * image.columns;
    if (image.color) {
        item->putAndInsertUint16(DCM_SamplesPerPixel, 3);
        item->putAndInsertString(DCM_PhotometricInterpretation, "RGB");
        item->putAndInsertUint16(DCM_PlanarConfiguration, 1);
        item->putAndInsertUint16(DCM_BitsAllocated, 8);
        item->putAndInsertUint16(DCM_BitsStored, 8);
        item->putAndInsertUint16(DCM_HighBit, 7);
        item->putAndInsertUint16(DCM_PixelRepresentation, 0);
        // Planar configuration 1: all red samples, then all green, then all blue.
        std::vector<Uint8> data(pixels * 3);
        // With 64 rows and 48 columns a plane has 3072 samples, so green at row 1, column 2 lands
        // at 3072 + 48 + 2 = 3122.
        for (unsigned plane = 0; plane < 3; ++plane)
            for (unsigned r = 0; r < image.rows; ++r)
                for (unsigned c = 0; c < image.columns; ++c)
                    data[plane * pixels + r * image.columns + c] =
                        static_cast<Uint8>(pattern_value(image, r, c, plane));
        item->putAndInsertUint8Array(DCM_PixelData, data.data(),
                                     static_cast<unsigned long>(data.size()));
    } else {
        item->putAndInsertUint16(DCM_SamplesPerPixel, 1);
        item->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
        item->putAndInsertUint16(DCM_BitsAllocated, 16);
        item->putAndInsertUint16(DCM_BitsStored, image.bits_stored);
        // The samples sit in the low bits of each 16-bit word, so 12 stored bits give a high bit
        // of 11.
        item->putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(image.bits_stored - 1));
        item->putAndInsertUint16(DCM_PixelRepresentation, 0);
        std::vector<Uint16> data(pixels);
        for (unsigned r = 0; r < image.rows; ++r)
            for (unsigned c = 0; c < image.columns; ++c)
                data[r * image.columns + c] = pattern_value(image, r, c, 0);
        // DCMTK copies the array into the element, so the local vector may go out of scope.
        item->putAndInsertUint16Array(DCM_PixelData, data.data(),
                                      static_cast<unsigned long>(data.size()));
    }
    return modification;
}

// The step count matters because a report without steps would otherwise pass the loop. ok()
// accepts status 0x0000 alone, so a warning status counts as a failure too.
bool SessionReport::all_success() const {
    if (!connect_error.empty() || steps.size() != expected_steps) return false;
    for (const SessionStep& s : steps)
        if (!s.reply.ok()) return false;
    return true;
}

// Finds the first step of that name, so with several prints it gives the first "N-ACTION Print",
// and null if none was recorded. The pointer leads into `steps` and is valid only while that
// vector is unchanged.
const SessionStep* SessionReport::step(const std::string& name) const {
    for (const SessionStep& s : steps)
        if (s.name == name) return &s;
    return nullptr;
}

std::string SessionReport::summary() const {
    std::ostringstream out;
    if (!connect_error.empty()) out << "association: " << connect_error << "\n";
    for (const SessionStep& s : steps) {
        out << s.name << ": ";
        if (s.reply.sent)
            out << hex_status(s.reply.status);
        else
            out << "not completed (" << s.reply.error << ")";
        out << "\n";
    }
    return out.str();
}

SessionReport run_print_session(const std::string& host, std::uint16_t port,
                                const PrintImage& image, const std::string& calling_ae,
                                const std::string& called_ae) {
    SessionReport report;
    // The fixed 3 are N-GET and the two N-CREATEs; the 2 are the N-DELETEs. Defaults give 3 + 1 +
    // 1 + 2 = 7, three prints give 9, and aborting after the N-SET gives 4.
    report.expected_steps = 3 + (image.send_image ? 1 : 0) +
                            (image.abort_after_set ? 0 : std::size_t(image.prints) + 2);
    PrintClient client(host, port, calling_ae, called_ae);
    report.connect_error = client.open(image.color);
    if (!report.connect_error.empty()) return report;

    // Moves the reply into the report and returns a reference to it there. The next call may
    // reallocate the vector, so the reference must not be used after that.
    auto record = [&](const char* name, DimseReply reply) -> const DimseReply& {
        report.steps.push_back({name, std::move(reply)});
        return report.steps.back().reply;
    };

    // Here and below only a missing reply ends the session. An error status is recorded and the
    // session goes on, so the report shows the status of the later steps as well.
    if (!record("N-GET Printer", client.n_get(UID_PrinterSOPClass, UID_PrinterSOPInstance,
                                              {DCM_PrinterStatus, DCM_PrinterStatusInfo}))
             .sent)
        return report;

    DcmDataset session;
    session.putAndInsertString(DCM_NumberOfCopies, "1");
    session.putAndInsertString(DCM_PrintPriority, "MED");
    session.putAndInsertString(DCM_MediumType, "PAPER");
    session.putAndInsertString(DCM_FilmDestination, "PROCESSOR");
    const DimseReply& session_reply = record(
        "N-CREATE Film Session", client.n_create(UID_BasicFilmSessionSOPClass, "", &session));
    if (!session_reply.sent) return report;
    report.film_session_uid = session_reply.affected_instance;

    DcmDataset film_box;
    // One column by one row, so the film has a single image box, and reading the first item of the
    // reply's sequence is enough.
    film_box.putAndInsertString(DCM_ImageDisplayFormat, "STANDARD\\1,1");
    film_box.putAndInsertString(DCM_FilmOrientation, "PORTRAIT");
    film_box.putAndInsertString(DCM_FilmSizeID, "A4");
    DcmItem* session_ref = nullptr;
    // Ties the film box to the session created above, using the UID the SCP returned.
    film_box.findOrCreateSequenceItem(DCM_ReferencedFilmSessionSequence, session_ref, 0);
    session_ref->putAndInsertString(DCM_ReferencedSOPClassUID, UID_BasicFilmSessionSOPClass);
    session_ref->putAndInsertString(DCM_ReferencedSOPInstanceUID, report.film_session_uid.c_str());
    const DimseReply& box_reply =
        record("N-CREATE Film Box", client.n_create(UID_BasicFilmBoxSOPClass, "", &film_box));
    if (!box_reply.sent) return report;
    report.film_box_uid = box_reply.affected_instance;
    if (box_reply.dataset) {
        DcmItem* reference = nullptr;
        if (box_reply.dataset->findAndGetSequenceItem(DCM_ReferencedImageBoxSequence, reference, 0)
                .good()) {
            OFString value;
            reference->findAndGetOFString(DCM_ReferencedSOPInstanceUID, value);
            report.image_box_uid = value.c_str();
            reference->findAndGetOFString(DCM_ReferencedSOPClassUID, value);
            report.image_box_class = value.c_str();
        }
    }
    // The N-SET needs this UID. The step is rewritten as not completed, so all_success() fails and
    // summary() prints this reason even if the SCP answered with success.
    if (report.image_box_uid.empty()) {
        report.steps.back().reply.error = "the film box reply names no image box";
        report.steps.back().reply.sent = false;
        return report;
    }

    // Colour clients address the image box as a colour image box, whatever class was returned.
    const char* image_box_class =
        image.color ? UID_BasicColorImageBoxSOPClass : UID_BasicGrayscaleImageBoxSOPClass;
    if (image.send_image) {
        auto modification = make_image_box_modification(image);
        if (!record("N-SET Image Box",
                    client.n_set(image_box_class, report.image_box_uid, *modification))
                 .sent)
            return report;
    }
    // Leaves without printing, deleting or releasing, so the film box and session are still
    // undeleted when the association breaks. With send_image false the abort directly follows the
    // film box creation.
    if (image.abort_after_set) {
        client.abortAssociation();
        return report;
    }
    // Each print is a step of its own, and a count of 0 goes straight to the deletes. Action type
    // 1 is the film box's Print action.
    for (int i = 0; i < image.prints; ++i) {
        if (!record("N-ACTION Print",
                    client.n_action(UID_BasicFilmBoxSOPClass, report.film_box_uid, 1))
                 .sent)
            return report;
    }
    // The box goes before its session, because deleting a film session also removes the film boxes
    // below it and this request would then name an instance that is gone.
    if (!record("N-DELETE Film Box", client.n_delete(UID_BasicFilmBoxSOPClass, report.film_box_uid))
             .sent)
        return report;
    // The result is only recorded, since the association is released next in either case.
    record("N-DELETE Film Session",
           client.n_delete(UID_BasicFilmSessionSOPClass, report.film_session_uid));
    client.close();
    return report;
}

}  // namespace zovik::testing
