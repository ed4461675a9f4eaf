// The print-management handlers called directly, as the SCP calls them. Each test is one
// association with print objects of its own; threads and tests that play a second modality
// open another one.
#include "dicom_scp/handlers.h"

#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "dicom_scp/print_objects.h"
#include "handlers_support.h"

namespace zovik::scp::test {
namespace {

using namespace std::chrono_literals;

::testing::Environment* const data_folder =
    ::testing::AddGlobalTestEnvironment(new PrivateDataFolder);

// Requests and expected values share this class. N-SETs go out under it even in the case that puts
// its pixels into a colour sequence, so the cases differ in their data set alone.
constexpr const char* GRAYSCALE_BOX = UID_BasicGrayscaleImageBoxSOPClass;

// One pointer per thread: a worker thread starts with null and has to open its own Association
// before it calls request(), otherwise its requests carry no print objects.
thread_local PrintObjects* t_association = nullptr;

// Requests made on this thread belong to this association while it lives.
class Association {
  public:
    // previous_ is initialised before the body replaces t_association, so associations can nest on
    // one thread. They must end in the reverse order of their start and on the thread that opened
    // them.
    Association() : previous_(t_association) { t_association = &objects; }
    // Puts the outer association back instead of null, so after an inner modality's block the
    // test's requests reach the fixture's association again. The body runs before objects is
    // destroyed, so t_association does not point at dead objects.
    ~Association() { t_association = previous_; }
    // t_association holds the address of objects inside this very instance; a copy would restore
    // previous_ a second time, at the wrong moment.
    Association(const Association&) = delete;
    Association& operator=(const Association&) = delete;
    PrintObjects objects;

  private:
    // Null for the first association on a thread.
    PrintObjects* previous_;
};

// The association is read when the request is built, not when it is handled: a stored request
// keeps pointing at the one that was open then. Both dataset and objects are plain pointers, so
// the caller's data set and association must outlive the handler call.
NRequest request(const std::string& sop_class, const std::string& instance,
                 DcmDataset* dataset = nullptr) {
    NRequest req;
    req.calling_ae = "MODALITY";
    req.peer_address = "127.0.0.1";
    req.sop_class_uid = sop_class;
    req.sop_instance_uid = instance;
    req.dataset = dataset;
    req.objects = t_association;
    return req;
}

// A small 16-bit grayscale image item, as modalities put it into the image sequence.
void add_image(DcmItem& item, Uint16 rows = 4, Uint16 columns = 3) {
    item.putAndInsertUint16(DCM_Rows, rows);
    item.putAndInsertUint16(DCM_Columns, columns);
    item.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    item.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    item.putAndInsertUint16(DCM_BitsAllocated, 16);
    // 12 bits stored in 16 allocated, with the high bit at 12 - 1 = 11, so the three values agree.
    item.putAndInsertUint16(DCM_BitsStored, 12);
    item.putAndInsertUint16(DCM_HighBit, 11);
    item.putAndInsertUint16(DCM_PixelRepresentation, 0);
    // The cast comes before the product so that two large Uint16 values are not multiplied as int.
    std::vector<Uint16> pixels(std::size_t(rows) * columns);
    // Gives every pixel of a small image its own value: 4 x 3 runs from 0 to 1100, and the file
    // check reads back pixel 11 as 1100. In larger images the cast wraps, for instance pixel 4095
    // of 64 x 64 is 409500 modulo 65536 = 16284; no test reads those values.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint16>(i * 100);
    item.putAndInsertUint16Array(DCM_PixelData, pixels.data(),
                                 static_cast<unsigned long>(pixels.size()));
}

// Pairs the film box UID chosen by the test with the UID the handler gave to its first image box.
struct CreatedFilmBox {
    std::string film_box;
    std::string image_box;
};

// Sends no attributes, which yields a film with a single image box, and names no session, so the
// film box joins the latest one of the association. It returns a value, so it can use EXPECT but
// not ASSERT: after a failed create the caller goes on with an empty image_box.
CreatedFilmBox create_film_box() {
    const std::string film_box = new_uid();
    NResponse rsp = handle_n_create(request(UID_BasicFilmBoxSOPClass, film_box));
    EXPECT_EQ(rsp.status, STATUS_SUCCESS);
    DcmItem* reference = nullptr;
    EXPECT_TRUE(
        rsp.dataset &&
        rsp.dataset->findAndGetSequenceItem(DCM_ReferencedImageBoxSequence, reference, 0).good());
    // reference points into rsp.dataset, which goes away with rsp; text_of copies the UID out
    // before that happens.
    return {film_box, reference ? text_of(*reference, DCM_ReferencedSOPInstanceUID) : ""};
}

// The caller must hold the returned file as long as it uses the data set or meta header, since
// both belong to it. Using load(...)->getDataset() inside one expression works because the
// temporary lives until that expression ends. A failed load is reported but still returns a file
// object, so later checks see empty texts.
std::unique_ptr<DcmFileFormat> load(const fs::path& path) {
    auto file = std::make_unique<DcmFileFormat>();
    EXPECT_TRUE(file->loadFile(path.c_str()).good()) << path;
    return file;
}

// N-SET modification list carrying a 16-bit image in the grayscale image sequence.
void add_image_sequence(DcmDataset& modification, Uint16 rows = 4, Uint16 columns = 3) {
    DcmItem* item = nullptr;
    // Creates the sequence and its first item when they are missing, otherwise it reuses item 0.
    // The item stays owned by modification.
    modification.findOrCreateSequenceItem(DCM_BasicGrayscaleImageSequence, item, 0);
    add_image(*item, rows, columns);
}

// Type 1 is the print action. The instance is a film box by default; with the film session class
// the same request prints the session's film boxes.
NRequest print_request(const std::string& instance,
                       const char* sop_class = UID_BasicFilmBoxSOPClass) {
    NRequest print = request(sop_class, instance);
    print.action_type_id = 1;
    return print;
}

// The SOP instance UIDs of the print files, with how often each was written.
std::map<std::string, int> written_uids() {
    std::map<std::string, int> out;
    // Counts by the UID inside each file and not by file name, because a reprint of the same
    // object gets a file of its own. The counts add up until the folder is cleared, so a test that
    // wants the files of one step calls clear_temp_folder() first.
    for (const auto& path : print_files())
        ++out[text_of(*load(path)->getDataset(), DCM_SOPInstanceUID)];
    return out;
}

// association_ is built before SetUp and lasts until the test has finished, so requests made on
// the test's own thread have print objects without further setup.
class HandlersTest : public ::testing::Test {
  protected:
    // The temp folder is shared by the tests of this process, while the checks count files;
    // leftovers of an earlier test would be counted too.
    void SetUp() override { clear_temp_folder(); }
    Association association_;
};

// Each format is tried with a UID chosen by the caller and with an empty one, for which the
// handler has to make up its own. A refused format must answer no data set and name the format in
// the log.
TEST_F(HandlersTest, FilmBoxCreateAnswersItsAttributesAndOneImageBoxPerPosition) {
    // STANDARD multiplies its two numbers, 3,4 giving 12 boxes; ROW and COL add up their list, so
    // 2,1 gives 3 and 1,3,2 gives 6. 8,8 = 64 is still accepted while 9,8 = 72 is refused. A zero,
    // a missing number, a letter or an unknown name is refused as well, but lower case is
    // accepted.
    const struct {
        const char* format;
        unsigned boxes;  // 0: refused
    } cases[] = {
        {"", 1},           {"STANDARD\\1,1", 1}, {"STANDARD\\2,2", 4}, {"STANDARD\\3,4", 12},
        {"ROW\\2,1", 3},   {"COL\\1,3,2", 6},    {"standard\\8,8", 64},
        {"STANDARD\\9,8", 0}, {"SLIDE", 0},      {"SUPERSLIDE", 0},    {"CUSTOM\\1", 0},
        {"STANDARD\\2", 0}, {"STANDARD\\0,2", 0}, {"ROW\\", 0},         {"STANDARD\\2,x", 0},
        {"FANCY\\2,2", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        for (const std::string& requested : {new_uid(), std::string()}) {
            HandlerLogCapture log;
            DcmDataset attributes;
            // An empty format leaves the attribute out altogether, which stands for one image box;
            // it does not send an empty value.
            if (*c.format) attributes.putAndInsertString(DCM_ImageDisplayFormat, c.format);
            attributes.putAndInsertString(DCM_FilmOrientation, "LANDSCAPE");
            NResponse rsp =
                handle_n_create(request(UID_BasicFilmBoxSOPClass, requested, &attributes));
            if (c.boxes == 0) {
                EXPECT_EQ(rsp.status, STATUS_INVALID_ATTRIBUTE_VALUE);
                EXPECT_FALSE(rsp.dataset);
                EXPECT_TRUE(log.contains(std::string("the image display format '") + c.format +
                                         "' cannot be laid out"))
                    << log.dump();
                continue;
            }
            ASSERT_EQ(rsp.status, STATUS_SUCCESS);
            ASSERT_TRUE(rsp.dataset);
            DcmDataset& set = *rsp.dataset;
            EXPECT_EQ(text_of(set, DCM_FilmOrientation), "LANDSCAPE");
            EXPECT_EQ(text_of(set, DCM_SOPClassUID), UID_BasicFilmBoxSOPClass);
            ASSERT_FALSE(rsp.sop_instance_uid.empty());
            if (!requested.empty()) {
                EXPECT_EQ(rsp.sop_instance_uid, requested);
            }
            // The UID in the answer's header and the one in its data set must agree, above all
            // when the handler chose it.
            EXPECT_EQ(text_of(set, DCM_SOPInstanceUID), rsp.sop_instance_uid);

            DcmSequenceOfItems* references = nullptr;
            ASSERT_TRUE(set.findAndGetSequence(DCM_ReferencedImageBoxSequence, references).good());
            ASSERT_EQ(references->card(), c.boxes);
            std::set<std::string> uids;
            for (unsigned long i = 0; i < references->card(); ++i) {
                EXPECT_EQ(text_of(*references->getItem(i), DCM_ReferencedSOPClassUID),
                          GRAYSCALE_BOX);
                uids.insert(text_of(*references->getItem(i), DCM_ReferencedSOPInstanceUID));
            }
            // The set drops duplicates, so a size equal to the number of boxes shows that the UIDs
            // all differ. text_of gives an empty string for a missing UID, which the next check
            // rules out.
            EXPECT_EQ(uids.size(), c.boxes);
            EXPECT_FALSE(uids.contains(""));
        }
    }
    // In a colour print the boxes are colour image boxes.
    DcmDataset attributes;
    attributes.putAndInsertString(DCM_ImageDisplayFormat, "STANDARD\\2,1");
    NRequest colour = request(UID_BasicFilmBoxSOPClass, new_uid(), &attributes);
    // The film box class is the same in both kinds of print; this field is the only thing the
    // request changes to ask for colour boxes.
    colour.meta_sop_class = UID_BasicColorPrintManagementMetaSOPClass;
    NResponse rsp = handle_n_create(colour);
    DcmItem* reference = nullptr;
    // Looks at item 1, the second of the two boxes of 2,1, so the colour class has to reach past
    // the first reference.
    ASSERT_TRUE(rsp.dataset &&
                rsp.dataset->findAndGetSequenceItem(DCM_ReferencedImageBoxSequence, reference, 1)
                    .good());
    EXPECT_EQ(text_of(*reference, DCM_ReferencedSOPClassUID), UID_BasicColorImageBoxSOPClass);
    // None of the creates above may leave a file behind, whatever the format.
    EXPECT_TRUE(print_files().empty());
}

// A film of several images: its image boxes' N-SETs write nothing; its print writes it once,
// whole, named after the film session's label; a film never printed is written when the
// association ends, and only once.
TEST_F(HandlersTest, FilmOfSeveralImagesIsWrittenOnceWholeAtItsPrint) {
    const std::string session = new_uid();
    DcmDataset session_attributes;
    session_attributes.putAndInsertString(DCM_FilmSessionLabel, "Ward 3 chest");
    ASSERT_EQ(handle_n_create(request(UID_BasicFilmSessionSOPClass, session, &session_attributes))
                  .status,
              STATUS_SUCCESS);
    // Creates a film box of the given format in the latest session and returns its UID with those
    // of its image and annotation boxes, in the order of the answer. That order is the position
    // order: boxes[0] belongs to position 1.
    const auto create = [&](const char* format) {
        DcmDataset attributes;
        attributes.putAndInsertString(DCM_ImageDisplayFormat, format);
        // The answer to this ID is expected to list two annotation boxes, which the test checks
        // after its first create.
        attributes.putAndInsertString(DCM_AnnotationDisplayFormatID, "LABELS");
        const std::string film_box = new_uid();
        NResponse rsp = handle_n_create(request(UID_BasicFilmBoxSOPClass, film_box, &attributes));
        std::vector<std::string> boxes, annotations;
        DcmSequenceOfItems* references = nullptr;
        if (rsp.dataset &&
            rsp.dataset->findAndGetSequence(DCM_ReferencedImageBoxSequence, references).good())
            for (unsigned long i = 0; i < references->card(); ++i)
                boxes.push_back(text_of(*references->getItem(i), DCM_ReferencedSOPInstanceUID));
        if (rsp.dataset &&
            rsp.dataset->findAndGetSequence(DCM_ReferencedBasicAnnotationBoxSequence, references)
                .good())
            for (unsigned long i = 0; i < references->card(); ++i)
                annotations.push_back(
                    text_of(*references->getItem(i), DCM_ReferencedSOPInstanceUID));
        return std::tuple{film_box, boxes, annotations};
    };
    const auto [film_box, boxes, annotations] = create("STANDARD\\2,2");
    ASSERT_EQ(boxes.size(), 4u);
    ASSERT_EQ(annotations.size(), 2u);
    for (int i = 0; i < 3; ++i) {  // the fourth position stays empty
        DcmDataset set;
        set.putAndInsertString(DCM_ImageBoxPosition, std::to_string(i + 1).c_str());
        // The widths 3, 4 and 5 mark the images, so the Columns check on the written film shows
        // that each one ended up at its own position.
        add_image_sequence(set, 4, static_cast<Uint16>(3 + i));
        ASSERT_EQ(handle_n_set(request(GRAYSCALE_BOX, boxes[i], &set)).status, STATUS_SUCCESS);
    }
    DcmDataset text;
    text.putAndInsertString(DCM_TextString, "Dr Salem");
    ASSERT_EQ(handle_n_set(request(UID_BasicAnnotationBoxSOPClass, annotations[1], &text)).status,
              STATUS_SUCCESS);
    // Unlike a film with one image box, whose N-SET writes the file at once, this film waits for
    // its print even though three images have arrived.
    EXPECT_TRUE(print_files().empty());

    ASSERT_EQ(handle_n_action(print_request(film_box)).status, STATUS_SUCCESS);
    auto files = print_files();
    ASSERT_EQ(files.size(), 1u);
    // The spaces of the label become underscores in the file name.
    EXPECT_NE(files[0].filename().string().find("_Ward_3_chest_"), std::string::npos) << files[0];
    auto file = load(files[0]);
    DcmDataset& film = *file->getDataset();
    EXPECT_EQ(text_of(film, DCM_SOPClassUID), UID_BasicFilmBoxSOPClass);
    EXPECT_EQ(text_of(film, DCM_SOPInstanceUID), film_box);
    EXPECT_EQ(text_of(film, DCM_ImageDisplayFormat), "STANDARD\\2,2");
    // The image items carry no patient, so the session's label stands in for the name, here with
    // its spaces kept.
    EXPECT_EQ(text_of(film, DCM_PatientName), "Ward 3 chest");
    DcmSequenceOfItems* items = nullptr;
    ASSERT_TRUE(film.findAndGetSequence(DCM_ReferencedImageBoxSequence, items).good());
    // The empty fourth position is part of the film too, with its UID and position but without an
    // image sequence.
    ASSERT_EQ(items->card(), 4u);
    for (unsigned long i = 0; i < 4; ++i) {
        DcmItem& box = *items->getItem(i);
        EXPECT_EQ(text_of(box, DCM_SOPInstanceUID), boxes[i]);
        EXPECT_EQ(text_of(box, DCM_ImageBoxPosition), std::to_string(i + 1));
        DcmItem* image = nullptr;
        const bool has = box.findAndGetSequenceItem(DCM_BasicGrayscaleImageSequence, image, 0).good();
        EXPECT_EQ(has, i < 3) << i;
        if (has) {
            EXPECT_EQ(text_of(*image, DCM_Columns), std::to_string(3 + i));
        }
    }
    DcmItem* annotation = nullptr;
    ASSERT_TRUE(
        film.findAndGetSequenceItem(DCM_ReferencedBasicAnnotationBoxSequence, annotation, 1).good());
    // The text was set on annotations[1], so it must turn up in item 1 with position 2, not in the
    // first annotation box.
    EXPECT_EQ(text_of(*annotation, DCM_TextString), "Dr Salem");
    EXPECT_EQ(text_of(*annotation, DCM_AnnotationPosition), "2");

    // The association ends: the printed film is not written again; one filled but never printed
    // is written now, once.
    const auto [unprinted, unprinted_boxes, ignored] = create("ROW\\1,2");
    DcmDataset set;
    add_image_sequence(set);
    // Only the last of the 1 + 2 = 3 boxes is filled; one image is enough for the film to be
    // written at the end.
    ASSERT_EQ(handle_n_set(request(GRAYSCALE_BOX, unprinted_boxes[2], &set)).status, STATUS_SUCCESS);
    EXPECT_EQ(print_files().size(), 1u);
    write_unprinted_films(association_.objects, "MODALITY");
    // The second call must find nothing left to write, so the first has to mark the film as
    // written. The map below would show a 2 for either film if it were written again.
    write_unprinted_films(association_.objects, "MODALITY");
    const auto uids = written_uids();
    EXPECT_EQ(uids, (std::map<std::string, int>{{film_box, 1}, {unprinted, 1}}));
}

// A film is named after the patient the modality put into the image item, before any label.
TEST_F(HandlersTest, TheImageItemsPatientNamesTheFilm) {
    const std::string session = new_uid();
    DcmDataset label;
    label.putAndInsertString(DCM_FilmSessionLabel, "Ward 3");
    ASSERT_EQ(handle_n_create(request(UID_BasicFilmSessionSOPClass, session, &label)).status,
              STATUS_SUCCESS);
    const CreatedFilmBox created = create_film_box();
    DcmDataset set;
    add_image_sequence(set);
    DcmItem* image = nullptr;
    // image points into set, so the patient added through it is sent along with the pixels.
    set.findAndGetSequenceItem(DCM_BasicGrayscaleImageSequence, image, 0);
    image->putAndInsertString(DCM_PatientName, "Hassan^Omar");
    image->putAndInsertString(DCM_PatientID, "P-991");
    ASSERT_EQ(handle_n_set(request(GRAYSCALE_BOX, created.image_box, &set)).status, STATUS_SUCCESS);
    const auto files = print_files();
    ASSERT_EQ(files.size(), 1u);
    // The file name takes the patient ID, while the data set keeps the patient name.
    EXPECT_NE(files[0].filename().string().find("_P-991_"), std::string::npos) << files[0];
    auto file = load(files[0]);
    EXPECT_EQ(text_of(*file->getDataset(), DCM_PatientName), "Hassan^Omar");
}

// The same attribute is sent to both classes, so the echo must not depend on whether it belongs to
// the class. The handler adds the class and instance UIDs to the answer.
TEST_F(HandlersTest, CreateOfSessionAndOtherClassesEchoesTheAttributes) {
    for (const char* sop_class : {UID_BasicFilmSessionSOPClass, UID_PresentationLUTSOPClass}) {
        DcmDataset attributes;
        attributes.putAndInsertString(DCM_NumberOfCopies, "2");
        const std::string instance = new_uid();
        NResponse rsp = handle_n_create(request(sop_class, instance, &attributes));
        ASSERT_EQ(rsp.status, STATUS_SUCCESS);
        ASSERT_TRUE(rsp.dataset);
        EXPECT_EQ(text_of(*rsp.dataset, DCM_NumberOfCopies), "2");
        EXPECT_EQ(text_of(*rsp.dataset, DCM_SOPClassUID), sop_class);
        EXPECT_EQ(text_of(*rsp.dataset, DCM_SOPInstanceUID), instance);
        // Image boxes come with film boxes only.
        EXPECT_FALSE(rsp.dataset->tagExists(DCM_ReferencedImageBoxSequence));
    }
}

// Where the pixels of an N-SET sit decides whether the image box is written.
struct NSetCase {
    // Becomes the last part of the test's name, where GoogleTest accepts letters, digits and
    // underscores only.
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*build)(DcmDataset&);
    // True when exactly one file must follow the N-SET, false when there must be none.
    bool writes;
};

const NSetCase N_SET_CASES[] = {
    {"GrayscaleSequenceItem",
     [](DcmDataset& d) {
         DcmItem* item = nullptr;
         d.findOrCreateSequenceItem(DCM_BasicGrayscaleImageSequence, item, 0);
         add_image(*item);
     },
     true},
    {"ColorSequenceItem",
     [](DcmDataset& d) {
         DcmItem* item = nullptr;
         d.findOrCreateSequenceItem(DCM_BasicColorImageSequence, item, 0);
         add_image(*item);
     },
     true},
    {"TopLevel", [](DcmDataset& d) { add_image(d); }, true},
    {"SequenceWithoutPixels",
     [](DcmDataset& d) {
         // An N-SET needs the pixels themselves: a sequence item that holds only Rows is merged
         // but writes nothing. In the action information of a print the sequence alone is enough.
         DcmItem* item = nullptr;
         d.findOrCreateSequenceItem(DCM_BasicGrayscaleImageSequence, item, 0);
         item->putAndInsertUint16(DCM_Rows, 4);
     },
     false},
    {"PositionOnly", [](DcmDataset& d) { d.putAndInsertUint16(DCM_ImageBoxPosition, 1); }, false},
};

// Derives from HandlersTest so that each case starts with an empty temp folder and its own
// association.
class NSetPixels : public HandlersTest, public ::testing::WithParamInterface<NSetCase> {};

TEST_P(NSetPixels, WritesTheMergedImageBoxOnlyWhenPixelsArrive) {
    const CreatedFilmBox box = create_film_box();
    DcmDataset modification;
    modification.putAndInsertUint16(DCM_ImageBoxPosition, 1);
    GetParam().build(modification);

    NResponse rsp = handle_n_set(request(GRAYSCALE_BOX, box.image_box, &modification));
    ASSERT_EQ(rsp.status, STATUS_SUCCESS);
    ASSERT_TRUE(rsp.dataset);
    EXPECT_EQ(text_of(*rsp.dataset, DCM_SOPInstanceUID), box.image_box);
    // The class was recorded when the film box created this image box. An image box first seen in
    // an N-SET has none in its answer.
    EXPECT_EQ(text_of(*rsp.dataset, DCM_SOPClassUID), GRAYSCALE_BOX);
    EXPECT_EQ(text_of(*rsp.dataset, DCM_ImageBoxPosition), "1");
    // The reply carries the merged attributes but never the pixels back.
    EXPECT_FALSE(rsp.dataset->tagExists(DCM_PixelData, OFTrue));
    // tagExists does not look into sequences here, so this skips the case with top-level pixels,
    // which has no sequence to find. For the other writing cases the answer must keep the image
    // item, with its Rows but without its pixels.
    if (GetParam().writes && !modification.tagExists(DCM_PixelData)) {
        DcmItem* echoed = nullptr;
        EXPECT_TRUE(
            rsp.dataset->findAndGetSequenceItem(DCM_BasicGrayscaleImageSequence, echoed, 0)
                .good() ||
            rsp.dataset->findAndGetSequenceItem(DCM_BasicColorImageSequence, echoed, 0).good());
        // EXPECT does not stop the test, so echoed can still be null when neither sequence was
        // found.
        if (echoed != nullptr) {
            EXPECT_EQ(text_of(*echoed, DCM_Rows), "4");
        }
    }

    const auto files = print_files();
    if (!GetParam().writes) {
        EXPECT_TRUE(files.empty());
        return;
    }
    ASSERT_EQ(files.size(), 1u);
    {
        // Reads the raw bytes because loadFile also accepts files without this header: 128 zero
        // bytes of preamble and then the four letters, 132 in all. The block closes the stream
        // before the file is loaded.
        std::ifstream raw(files[0], std::ios::binary);
        std::string head(132, '\0');
        raw.read(head.data(), 132);
        EXPECT_EQ(head.substr(0, 128), std::string(128, '\0'));
        EXPECT_EQ(head.substr(128), "DICM");
    }
    auto file = load(files[0]);
    DcmMetaInfo& meta = *file->getMetaInfo();
    DcmDataset& content = *file->getDataset();
    EXPECT_EQ(text_of(meta, DCM_TransferSyntaxUID), UID_LittleEndianExplicitTransferSyntax);
    EXPECT_EQ(text_of(meta, DCM_MediaStorageSOPClassUID), GRAYSCALE_BOX);
    EXPECT_EQ(text_of(meta, DCM_MediaStorageSOPInstanceUID), box.image_box);
    // The file must not carry the class UID that DCMTK puts in by itself, so the writer has to set
    // its own.
    EXPECT_NE(text_of(meta, DCM_ImplementationClassUID), OFFIS_IMPLEMENTATION_CLASS_UID);
    EXPECT_EQ(content.getOriginalXfer(), EXS_LittleEndianExplicit);
    EXPECT_EQ(text_of(content, DCM_SOPInstanceUID), box.image_box);
    EXPECT_EQ(text_of(content, DCM_SOPClassUID), GRAYSCALE_BOX);
    EXPECT_FALSE(content.tagExists(DCM_ImageDisplayFormat));  // nothing of the film box is copied

    // Starts at the top level and moves into the image item only when the pixels are not there, so
    // the same pixel check serves all the writing cases.
    DcmItem* item = &content;
    if (!content.tagExists(DCM_PixelData)) {
        ASSERT_TRUE(
            content.findAndGetSequenceItem(DCM_BasicGrayscaleImageSequence, item, 0).good() ||
            content.findAndGetSequenceItem(DCM_BasicColorImageSequence, item, 0).good());
    }
    const Uint16* pixels = nullptr;
    unsigned long count = 0;
    ASSERT_TRUE(item->findAndGetUint16Array(DCM_PixelData, pixels, &count).good());
    // 4 rows x 3 columns, and the last value is 11 x 100.
    ASSERT_EQ(count, 12u);
    EXPECT_EQ(pixels[11], 1100);
}

// Without the name function the cases would be numbered; with it a failure shows the case, as in
// Cases/NSetPixels.WritesTheMergedImageBoxOnlyWhenPixelsArrive/TopLevel.
INSTANTIATE_TEST_SUITE_P(Cases, NSetPixels, ::testing::ValuesIn(N_SET_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The second N-SET sends only the patient ID: the new value must replace the old one, and the
// position from the first must survive.
TEST_F(HandlersTest, SetMergesIntoTheCachedSetAndCreatesUnknownInstances) {
    const std::string instance = new_uid();
    DcmDataset first;
    first.putAndInsertString(DCM_PatientID, "OLD");
    first.putAndInsertUint16(DCM_ImageBoxPosition, 1);
    ASSERT_EQ(handle_n_set(request(GRAYSCALE_BOX, instance, &first)).status, STATUS_SUCCESS);

    DcmDataset second;
    second.putAndInsertString(DCM_PatientID, "NEW");
    NResponse rsp = handle_n_set(request(GRAYSCALE_BOX, instance, &second));
    ASSERT_EQ(rsp.status, STATUS_SUCCESS);
    ASSERT_TRUE(rsp.dataset);
    EXPECT_EQ(text_of(*rsp.dataset, DCM_SOPInstanceUID), instance);
    EXPECT_EQ(text_of(*rsp.dataset, DCM_PatientID), "NEW");
    EXPECT_EQ(text_of(*rsp.dataset, DCM_ImageBoxPosition), "1");
    // An instance that begins with an N-SET gets no class recorded, even though the request names
    // one. The delete test relies on this to tell a new instance from one that was still cached.
    EXPECT_FALSE(rsp.dataset->tagExists(DCM_SOPClassUID));
    EXPECT_TRUE(print_files().empty());
}

TEST_F(HandlersTest, OnePrintWritesEachImageBoxOnceAndAReprintOnceMore) {
    HandlerLogCapture log;
    // A film box whose image box never got pixels: printed as it is (the watcher records it as
    // a failure), once per print.
    const CreatedFilmBox empty = create_film_box();
    // One request object serves the whole test; further down only its instance UID and action type
    // are changed.
    NRequest print = print_request(empty.film_box);
    NResponse rsp = handle_n_action(print);
    EXPECT_EQ(rsp.status, STATUS_SUCCESS);
    EXPECT_FALSE(rsp.dataset);
    auto files = print_files();
    ASSERT_EQ(files.size(), 1u);
    auto file = load(files[0]);
    // A film with one image box is written as that image box, so the file carries the image box's
    // UID and not the film box's.
    EXPECT_EQ(text_of(*file->getDataset(), DCM_SOPInstanceUID), empty.image_box);
    EXPECT_FALSE(file->getDataset()->tagExists(DCM_BasicGrayscaleImageSequence));
    EXPECT_TRUE(log.contains("info - N-ACTION Print received from MODALITY. Image saved to " +
                             files[0].string()));

    // The typical print: the N-SET with pixels writes the file, the print that follows finds it
    // written. Printing the same film box again writes it again, once per print.
    clear_temp_folder();
    const CreatedFilmBox box = create_film_box();
    DcmDataset modification;
    add_image_sequence(modification);
    ASSERT_EQ(handle_n_set(request(GRAYSCALE_BOX, box.image_box, &modification)).status,
              STATUS_SUCCESS);
    print.sop_instance_uid = box.film_box;
    print.action_type_id = 0;  // absent action type counts as print
    // The N-SET has already written one file. The first print adds none, leaving 1, and the second
    // and third add one each, giving 2 and 3, so the count equals the number of prints.
    for (int prints = 1; prints <= 3; ++prints) {
        SCOPED_TRACE(prints);
        ASSERT_EQ(handle_n_action(print).status, STATUS_SUCCESS);
        EXPECT_EQ(written_uids(), (std::map<std::string, int>{{box.image_box, prints}}));
    }
    for (const auto& path : print_files())
        EXPECT_TRUE(load(path)->getDataset()->tagExists(DCM_BasicGrayscaleImageSequence));
    EXPECT_FALSE(log.contains("stub saved"));
    EXPECT_TRUE(log.contains("info - N-ACTION Print from MODALITY: image box " + box.image_box +
                             " was saved at its N-SET"));
    EXPECT_TRUE(log.contains("info - N-SET Image Box received from MODALITY. Image saved to "));
    EXPECT_TRUE(log.contains("info - N-SET: updated SOP Instance " + box.image_box));

    // New pixels for the box: written by their N-SET, and again only by a later print.
    clear_temp_folder();
    // New pixels start the count afresh: this N-SET writes the file and the print right after it
    // adds none, which leaves 1 in the emptied folder.
    ASSERT_EQ(handle_n_set(request(GRAYSCALE_BOX, box.image_box, &modification)).status,
              STATUS_SUCCESS);
    ASSERT_EQ(handle_n_action(print).status, STATUS_SUCCESS);
    EXPECT_EQ(written_uids(), (std::map<std::string, int>{{box.image_box, 1}}));
}

TEST_F(HandlersTest, UnsupportedActionTypeFailsAndWritesNothing) {
    HandlerLogCapture log;
    const CreatedFilmBox box = create_film_box();
    NRequest action = request(UID_BasicFilmBoxSOPClass, box.film_box);
    // The film box exists, so the failure comes from the action type alone. 0 and 1 count as
    // print, 2 does not.
    action.action_type_id = 2;
    NResponse rsp = handle_n_action(action);
    EXPECT_EQ(rsp.status, STATUS_PROCESSING_FAILURE);
    EXPECT_FALSE(rsp.dataset);
    EXPECT_TRUE(print_files().empty());
    EXPECT_TRUE(log.contains("warning - Unsupported N-ACTION type 2 from MODALITY"));
}

// The print still succeeds. The stub takes its class and UID from the request and UNKNOWN as its
// patient ID, which also shows in the file name.
TEST_F(HandlersTest, PrintOfAnUnknownInstanceWritesAStub) {
    HandlerLogCapture log;
    const std::string unknown = new_uid();
    NRequest print = request(UID_BasicFilmBoxSOPClass, unknown);
    print.action_type_id = 1;
    ASSERT_EQ(handle_n_action(print).status, STATUS_SUCCESS);
    const auto files = print_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].filename().string().find("_UNKNOWN_"), std::string::npos);
    auto file = load(files[0]);
    EXPECT_EQ(text_of(*file->getDataset(), DCM_PatientID), "UNKNOWN");
    EXPECT_EQ(text_of(*file->getDataset(), DCM_SOPClassUID), UID_BasicFilmBoxSOPClass);
    EXPECT_EQ(text_of(*file->getDataset(), DCM_SOPInstanceUID), unknown);
    EXPECT_EQ(text_of(*file->getMetaInfo(), DCM_MediaStorageSOPClassUID), UID_BasicFilmBoxSOPClass);
    EXPECT_TRUE(
        log.contains("warning - N-ACTION Print from MODALITY had no pixel data; stub saved to " +
                     files[0].string()));
}

TEST_F(HandlersTest, PrintWithAnImageSequenceInTheActionInformationWritesIt) {
    const std::string unknown = new_uid();
    DcmDataset information;
    DcmItem* item = nullptr;
    information.findOrCreateSequenceItem(DCM_BasicGrayscaleImageSequence, item,
                                         0);  // no pixels: presence is enough
    NRequest print = request(UID_BasicFilmBoxSOPClass, unknown, &information);
    print.action_type_id = 1;
    ASSERT_EQ(handle_n_action(print).status, STATUS_SUCCESS);
    const auto files = print_files();
    ASSERT_EQ(files.size(), 1u);  // the action information, no stub
    auto file = load(files[0]);
    EXPECT_EQ(text_of(*file->getDataset(), DCM_SOPInstanceUID), unknown);
    // The request names a film box, but the file gets the image box class that fits the grayscale
    // sequence in the action information.
    EXPECT_EQ(text_of(*file->getDataset(), DCM_SOPClassUID), GRAYSCALE_BOX);
    // A stub would carry the patient ID UNKNOWN, so its absence shows that the action information
    // itself was written.
    EXPECT_FALSE(file->getDataset()->tagExists(DCM_PatientID));
}

// A session print covers the film boxes of that session only; another association's boxes are
// never seen, printed or deleted, even when it names their UIDs.
TEST_F(HandlersTest, PrintsAndDeletesReachOnlyTheirOwnSessionAndAssociation) {
    const auto create_session = [] {
        const std::string session = new_uid();
        EXPECT_EQ(handle_n_create(request(UID_BasicFilmSessionSOPClass, session)).status,
                  STATUS_SUCCESS);
        return session;
    };
    // Names its session explicitly, unlike create_film_box(), so a film box can be put into a
    // session that is not the latest.
    const auto create_film_box_in = [](const std::string& session) {
        DcmDataset attributes;
        DcmItem* ref = nullptr;
        attributes.findOrCreateSequenceItem(DCM_ReferencedFilmSessionSequence, ref, 0);
        ref->putAndInsertString(DCM_ReferencedSOPClassUID, UID_BasicFilmSessionSOPClass);
        ref->putAndInsertString(DCM_ReferencedSOPInstanceUID, session.c_str());
        const std::string film_box = new_uid();
        NResponse rsp = handle_n_create(request(UID_BasicFilmBoxSOPClass, film_box, &attributes));
        DcmItem* reference = nullptr;
        EXPECT_TRUE(
            rsp.dataset &&
            rsp.dataset->findAndGetSequenceItem(DCM_ReferencedImageBoxSequence, reference, 0)
                .good());
        return CreatedFilmBox{film_box, text_of(*reference, DCM_ReferencedSOPInstanceUID)};
    };
    const std::string first = create_session();
    const CreatedFilmBox a = create_film_box_in(first);
    const CreatedFilmBox b = create_film_box_in(first);
    // The second session has to exist before joins_last is created, as that film box goes to the
    // latest one. The first session then holds a and b, the second c and joins_last.
    const std::string second = create_session();
    const CreatedFilmBox c = create_film_box_in(second);
    const CreatedFilmBox joins_last = create_film_box();  // names no session: the latest one

    std::string other_session;
    CreatedFilmBox other;
    {
        // From here to the end of the block this thread's requests go to B; the fixture's
        // association is current again afterwards.
        Association modality_b;
        other_session = create_session();
        other = create_film_box_in(other_session);
        // B prints A's film box and A's session: B has neither, so only a stub is written.
        ASSERT_EQ(handle_n_action(print_request(a.film_box)).status, STATUS_SUCCESS);
        ASSERT_EQ(handle_n_action(print_request(first, UID_BasicFilmSessionSOPClass)).status,
                  STATUS_SUCCESS);
        // The stubs carry the UIDs that B asked for. If B could reach A's objects, the image box
        // UIDs of a and b would appear here.
        EXPECT_EQ(written_uids(), (std::map<std::string, int>{{a.film_box, 1}, {first, 1}}));
        // The delete answers success for an instance B does not hold. That A's film box survived
        // is shown further down, where the print of the first session still writes a.image_box.
        EXPECT_EQ(handle_n_delete(request(UID_BasicFilmBoxSOPClass, a.film_box)).status,
                  STATUS_SUCCESS);
        clear_temp_folder();
    }  // B ends: its objects go with it

    ASSERT_EQ(handle_n_action(print_request(first, UID_BasicFilmSessionSOPClass)).status,
              STATUS_SUCCESS);
    // No pixels were ever set, yet each image box of the session is written once, and none of the
    // second session.
    EXPECT_EQ(written_uids(), (std::map<std::string, int>{{a.image_box, 1}, {b.image_box, 1}}));
    clear_temp_folder();
    ASSERT_EQ(handle_n_action(print_request(second, UID_BasicFilmSessionSOPClass)).status,
              STATUS_SUCCESS);
    EXPECT_EQ(written_uids(),
              (std::map<std::string, int>{{c.image_box, 1}, {joins_last.image_box, 1}}));

    // Deleting a film session deletes its film boxes and their image boxes too.
    clear_temp_folder();
    EXPECT_EQ(handle_n_delete(request(UID_BasicFilmSessionSOPClass, first)).status, STATUS_SUCCESS);
    ASSERT_EQ(handle_n_action(print_request(a.film_box)).status, STATUS_SUCCESS);
    EXPECT_EQ(written_uids(), (std::map<std::string, int>{{a.film_box, 1}}));  // the stub
    // The association held 10 objects, two sessions and four film boxes with an image box each.
    // Deleting the first session removes 1 + 2 x 2 = 5 of them, and printing the deleted film box
    // adds none.
    EXPECT_EQ(association_.objects.size(), 5u);  // second, c, joins_last and their image boxes
}

TEST_F(HandlersTest, DeleteRules) {
    HandlerLogCapture log;
    // Unknown instance: success, logged as not cached.
    const std::string unknown = new_uid();
    NResponse rsp = handle_n_delete(request(UID_BasicFilmBoxSOPClass, unknown));
    EXPECT_EQ(rsp.status, STATUS_SUCCESS);
    EXPECT_FALSE(rsp.dataset);
    EXPECT_TRUE(log.contains("info - N-DELETE: SOP Instance " + unknown + " deleted (not cached)"));

    // Deleting a session takes its film boxes along: printing one finds nothing but a stub.
    const std::string session = new_uid();
    handle_n_create(request(UID_BasicFilmSessionSOPClass, session));
    // Joins the session above because it is the latest, so deleting that session must reach this
    // film box.
    const CreatedFilmBox in_session = create_film_box();
    EXPECT_EQ(handle_n_delete(request(UID_BasicFilmSessionSOPClass, session)).status,
              STATUS_SUCCESS);
    EXPECT_TRUE(log.contains("info - N-DELETE: Film Session deleted"));
    ASSERT_EQ(handle_n_action(print_request(in_session.film_box)).status, STATUS_SUCCESS);
    EXPECT_EQ(written_uids(), (std::map<std::string, int>{{in_session.film_box, 1}}));

    // Deleting a film box takes its image box along.
    clear_temp_folder();
    const CreatedFilmBox box = create_film_box();
    EXPECT_EQ(handle_n_delete(request(UID_BasicFilmBoxSOPClass, box.film_box)).status,
              STATUS_SUCCESS);
    // Deleting a cached film box must not log the line used above for an unknown instance, which
    // tells the two cases apart.
    EXPECT_FALSE(log.contains("info - N-DELETE: SOP Instance " + box.film_box));
    ASSERT_EQ(handle_n_action(print_request(box.film_box)).status, STATUS_SUCCESS);
    ASSERT_EQ(print_files().size(), 1u);
    EXPECT_EQ(text_of(*load(print_files()[0])->getDataset(), DCM_PatientID), "UNKNOWN");
    // The image box went too: an N-SET on it now starts from an empty set.
    DcmDataset position;
    position.putAndInsertUint16(DCM_ImageBoxPosition, 1);
    // An image box that was still cached would answer with the class recorded at its creation. The
    // missing class below shows that this N-SET began a new instance.
    rsp = handle_n_set(request(GRAYSCALE_BOX, box.image_box, &position));
    ASSERT_TRUE(rsp.dataset);
    EXPECT_FALSE(rsp.dataset->tagExists(DCM_SOPClassUID));
    EXPECT_EQ(association_.objects.size(), 1u);  // that new instance alone
}

// A film box whose ReferencedImageBoxSequence names the same image boxes 200,000 times prints
// each of them once; the work stays linear in what the modality sent.
TEST_F(HandlersTest, HugeReferenceSequencePrintsEachImageBoxOnce) {
    const CreatedFilmBox box = create_film_box();
    DcmDataset pixels;
    add_image_sequence(pixels);
    ASSERT_EQ(handle_n_set(request(GRAYSCALE_BOX, box.image_box, &pixels)).status, STATUS_SUCCESS);
    // This image box belongs to another film box and never gets pixels; the references below bring
    // it into the first film box's print.
    const CreatedFilmBox second = create_film_box();

    DcmDataset references;
    // DCMTK takes ownership along the way: the sequence owns each appended item, and references
    // owns the sequence once it is inserted. Nothing here may be deleted by hand.
    auto* sequence = new DcmSequenceOfItems(DCM_ReferencedImageBoxSequence);
    for (int i = 0; i < 200000; ++i) {
        auto* item = new DcmItem();
        item->putAndInsertString(DCM_ReferencedSOPClassUID, GRAYSCALE_BOX);
        // Odd numbers name the first image box and even ones the second, 100,000 times each, so
        // duplicates are not next to each other and comparing neighbours would not find them.
        item->putAndInsertString(DCM_ReferencedSOPInstanceUID,
                                 (i % 2 ? box.image_box : second.image_box).c_str());
        sequence->append(item);
    }
    references.insert(sequence);
    ASSERT_EQ(handle_n_set(request(UID_BasicFilmBoxSOPClass, box.film_box, &references)).status,
              STATUS_SUCCESS);
    clear_temp_folder();  // the N-SET wrote the first image box
    ASSERT_EQ(handle_n_action(print_request(box.film_box)).status, STATUS_SUCCESS);
    // The first image box was written at its N-SET, so this print skips it even though that file
    // has been cleared away; the second was not written before and is written now.
    EXPECT_EQ(written_uids(), (std::map<std::string, int>{{second.image_box, 1}}));
    ASSERT_EQ(handle_n_action(print_request(box.film_box)).status, STATUS_SUCCESS);
    // The folder is not cleared between the two prints. The second print writes both boxes, which
    // makes 1 for the first and 1 + 1 = 2 for the second.
    EXPECT_EQ(written_uids(),
              (std::map<std::string, int>{{box.image_box, 1}, {second.image_box, 2}}));
}

TEST_F(HandlersTest, GetAnswersTheFixedPrinterStatusForAnyAttributeList) {
    HandlerLogCapture log;
    // No list, one known attribute, several with some the answer lacks, and one that has nothing
    // to do with a printer.
    const std::vector<std::vector<DcmTagKey>> lists = {
        {},
        {DCM_PrinterStatus},
        {DCM_PrinterName, DCM_Manufacturer, DCM_DateOfLastCalibration},
        {DCM_PatientID}};
    for (const auto& attributes : lists) {
        NRequest get = request(UID_PrinterSOPClass, UID_PrinterSOPInstance);
        get.attribute_identifiers = attributes;
        get.printer_name = "ZOVIK_SCP";  // the gateway's AE title
        NResponse rsp = handle_n_get(get);
        ASSERT_EQ(rsp.status, STATUS_SUCCESS);
        ASSERT_TRUE(rsp.dataset);
        EXPECT_EQ(text_of(*rsp.dataset, DCM_PrinterStatus), "NORMAL");
        EXPECT_EQ(text_of(*rsp.dataset, DCM_PrinterStatusInfo), "NORMAL");
        EXPECT_EQ(text_of(*rsp.dataset, DCM_PrinterName), "ZOVIK_SCP");
        // Exactly the three attributes above, so the list neither narrows the answer nor adds to
        // it.
        EXPECT_EQ(rsp.dataset->card(), 3u);
    }
    EXPECT_TRUE(log.contains("info - N-GET: Printer status requested by MODALITY"));
}

TEST_F(HandlersTest, EventReportIsAcknowledged) {
    HandlerLogCapture log;
    NResponse rsp = handle_n_event_report(request(UID_PrinterSOPClass, UID_PrinterSOPInstance));
    EXPECT_EQ(rsp.status, STATUS_SUCCESS);
    EXPECT_FALSE(rsp.dataset);
    EXPECT_TRUE(log.contains("info - N-EVENT-REPORT received from MODALITY"));
}

TEST_F(HandlersTest, WriteFailureAnswersProcessingFailureAndKeepsTheCache) {
    HandlerLogCapture log;
    const CreatedFilmBox box = create_film_box();
    // A plain file where the temp folder should be: the folder cannot be created or written.
    const fs::path folder = temp_folder();
    // The folder has to go first, as a file of the same name cannot be made beside it. The block
    // on the next line closes the file at once.
    fs::remove_all(folder);
    { std::ofstream(folder) << "not a folder"; }

    DcmDataset modification;
    DcmItem* item = nullptr;
    modification.findOrCreateSequenceItem(DCM_BasicGrayscaleImageSequence, item, 0);
    add_image(*item);
    NResponse rsp = handle_n_set(request(GRAYSCALE_BOX, box.image_box, &modification));
    EXPECT_EQ(rsp.status, STATUS_PROCESSING_FAILURE);
    EXPECT_FALSE(rsp.dataset);
    NRequest print = request(UID_BasicFilmBoxSOPClass, box.film_box);
    print.action_type_id = 1;
    // The failed write must not count as written: the print has to try again, and it fails for the
    // same reason.
    EXPECT_EQ(handle_n_action(print).status, STATUS_PROCESSING_FAILURE);
    EXPECT_TRUE(log.contains("error - N-SET handler failed: "));
    EXPECT_TRUE(log.contains("error - N-ACTION handler failed: "));

    // Once the folder can be made again, the merged pixels were kept and print.
    fs::remove(folder);
    // The N-SET answered a failure, yet its pixels had been merged before the write was tried, so
    // this print can still deliver them. It also makes the folder again, which later tests need.
    ASSERT_EQ(handle_n_action(print).status, STATUS_SUCCESS);
    ASSERT_EQ(print_files().size(), 1u);
    EXPECT_TRUE(load(print_files()[0])->getDataset()->tagExists(DCM_BasicGrayscaleImageSequence));
}

#ifndef _WIN32
// A full disk is played by a file size limit of this process, which Windows does not have.
// Restricts the size of files this process may write while it lives (a full disk, in effect).
class FileSizeLimit {
  public:
    // The signal is ignored before the limit is lowered: by default SIGXFSZ ends the process,
    // while an ignored one lets the write return an error the handler can report. The limit
    // applies to every file this process writes, so the object should live only around the call
    // under test.
    explicit FileSizeLimit(rlim_t bytes) {
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the
        // soft one again without special rights.
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        // The limit is lifted before the signal's old handling returns; the other way round, a
        // write in between could end the process.
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_signal_);
    }

  private:
    rlimit previous_{};
    void (*previous_signal_)(int) = nullptr;
};

TEST_F(HandlersTest, FileCutShortByAFullDiskIsRemoved) {
    HandlerLogCapture log;
    const CreatedFilmBox box = create_film_box();
    DcmDataset modification;
    DcmItem* item = nullptr;
    modification.findOrCreateSequenceItem(DCM_BasicGrayscaleImageSequence, item, 0);
    // 64 x 64 x 2 = 8192 bytes against a limit of 2048, so the file can be opened and started but
    // breaks off in the middle.
    add_image(*item, 64, 64);  // 8 KiB of pixels
    // Declared outside the block so that the checks run after the limit is lifted.
    NResponse rsp;
    {
        FileSizeLimit limit(2048);
        rsp = handle_n_set(request(GRAYSCALE_BOX, box.image_box, &modification));
    }
    EXPECT_EQ(rsp.status, STATUS_PROCESSING_FAILURE);
    // The part that was written must be removed, or it would pass for a print file.
    EXPECT_TRUE(print_files().empty());
    EXPECT_TRUE(log.contains("error - N-SET handler failed: cannot write "));
}
#endif

TEST_F(HandlersTest, FileNameCarriesStampPatientTokenAndShortUid) {
    // The stamp is 8, 6 and 6 digits. The patient token may itself contain underscores; the last
    // group takes digits only, so in PAT_7_1_6800438498123451 the split falls at the last
    // underscore. The UID part is the last 16 digits with the dots dropped, or all of them when
    // there are fewer, as in 1.2.3 giving 123.
    const std::regex shape(R"(print_(\d{8}_\d{6}_\d{6})_(.+)_([0-9]{1,16})\.dcm)");
    struct Case {
        std::string uid;
        std::string patient_id;
        std::string token;
        std::string short_uid;
    } cases[] = {
        {"1.2.826.0.1.3680043.8.498.12345.1", "PAT 7/1", "PAT_7_1", "6800438498123451"},
        {"1.2.826.0.1.3680043.8.498.12345.2", "", "UNKNOWN", "6800438498123452"},
        {"1.2.3", "X", "X", "123"},
    };
    std::set<std::string> names;
    for (const Case& c : cases) {
        auto set = std::make_unique<DcmDataset>();
        if (!c.patient_id.empty()) set->putAndInsertString(DCM_PatientID, c.patient_id.c_str());
        // The data set is moved in, so it belongs to the call from here on; the checks read the
        // written file instead.
        const fs::path path =
            _save_dataset_as_dicom(std::move(set), "MODALITY", c.uid, "N-SET Image Box");
        std::smatch m;
        // The match results point into this string, so it has to be a named variable that lives as
        // long as they are read.
        const std::string name = path.filename().string();
        ASSERT_TRUE(std::regex_match(name, m, shape)) << name;
        EXPECT_EQ(m[2], c.token);
        EXPECT_EQ(m[3], c.short_uid);
        EXPECT_EQ(path.parent_path(), temp_folder());
        names.insert(name);
        auto file = load(path);
        EXPECT_EQ(text_of(*file->getDataset(), DCM_SOPInstanceUID), c.uid);
    }
    // Distinct image boxes never share a name, whatever the stamp; each file has its own
    // implementation class UID.
    EXPECT_EQ(names.size(), 3u);
    auto files = print_files();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_NE(text_of(*load(files[0])->getMetaInfo(), DCM_ImplementationClassUID),
              text_of(*load(files[1])->getMetaInfo(), DCM_ImplementationClassUID));

    // Without a UID from the caller the set's own SOPInstanceUID names the file, else a new one.
    auto own = std::make_unique<DcmDataset>();
    // The caller's UID comes first, then the one in the set: 9.8.7 shortens to 987. With neither,
    // the last call below has to make one up and store it in the file as well.
    own->putAndInsertString(DCM_SOPInstanceUID, "9.8.7");
    EXPECT_TRUE(_save_dataset_as_dicom(std::move(own), "MODALITY", "", "x")
                    .filename()
                    .string()
                    .ends_with("_987.dcm"));
    auto fresh = _save_dataset_as_dicom(std::make_unique<DcmDataset>(), "MODALITY", "", "x");
    EXPECT_FALSE(text_of(*load(fresh)->getDataset(), DCM_SOPInstanceUID).empty());
}

// Needs neither an association nor the temp folder, so it is a plain TEST. Hyphens and underscores
// stay, while blanks, carets, slashes and dots each become an underscore.
TEST(SafePatientId, KeepsLettersAndDigitsOfAnyScript) {
    struct Case {
        const char* charset;  // nullptr: none
        std::string patient_id;
        // Expected in UTF-8 whatever the charset: the four bytes of the ISO_IR 127 case must be
        // decoded first and come out as four Arabic letters.
        std::string token;
    } cases[] = {
        {nullptr, "PAT-001_a", "PAT-001_a"},
        {nullptr, "Doe^John 12/3.4", "Doe_John_12_3_4"},
        {"ISO_IR 192", "محمد-١٢٣", "محمد-١٢٣"},
        {"ISO_IR 192", "Müller José", "Müller_José"},
        {"ISO_IR 192", "患者 42", "患者_42"},
        {"ISO_IR 127", "\xE5\xC7\xCF\xC9", "مادة"},  // Arabic in ISO 8859-6
    };
    for (const Case& c : cases) {
        DcmDataset set;
        // Without this attribute the bytes above ASCII have no declared meaning, so the cases that
        // use them name their charset.
        if (c.charset) set.putAndInsertString(DCM_SpecificCharacterSet, c.charset);
        set.putAndInsertString(DCM_PatientID, c.patient_id.c_str());
        EXPECT_EQ(_safe_patient_id(&set), c.token) << c.patient_id;
    }
    DcmDataset none;
    // A missing attribute, an empty one and no data set at all lead to the same token.
    EXPECT_EQ(_safe_patient_id(&none), "UNKNOWN");
    none.putAndInsertString(DCM_PatientID, "");
    EXPECT_EQ(_safe_patient_id(&none), "UNKNOWN");
    EXPECT_EQ(_safe_patient_id(nullptr), "UNKNOWN");
}

// However long one association's request holds its print objects, another association's
// requests never wait for it: nothing they need is shared.
TEST_F(HandlersTest, ABusyAssociationHoldsUpNoOtherAssociation) {
    std::unique_lock busy(association_.objects.mutex);  // as during a long N-ACTION
    // launch::async forces a real thread; a deferred call would not start during wait_for. The
    // association is opened inside the lambda because t_association belongs to the thread.
    auto other = std::async(std::launch::async, [] {
        Association modality_b;
        const CreatedFilmBox box = create_film_box();
        DcmDataset modification;
        add_image_sequence(modification);
        // The chain stops at the first request that does not answer 0, the success status, so true
        // means that all three went through.
        return handle_n_set(request(GRAYSCALE_BOX, box.image_box, &modification)).status == 0 &&
               handle_n_action(print_request(box.film_box)).status == 0 &&
               handle_n_delete(request(UID_BasicFilmBoxSOPClass, box.film_box)).status == 0;
    });
    // The time limit turns a wait for the lock into a failed test instead of one that hangs.
    const bool finished = other.wait_for(30s) == std::future_status::ready;
    // Must come before the ASSERT. The future of std::async waits for its thread when it is
    // destroyed, and it is destroyed before busy, so leaving the test early with the lock held
    // could hang for good.
    busy.unlock();
    ASSERT_TRUE(finished) << "the second association waited for the first one's lock";
    EXPECT_TRUE(other.get());
    // The N-SET wrote the file, the print found it written, and the delete does not remove it.
    EXPECT_EQ(print_files().size(), 1u);
}

TEST_F(HandlersTest, ConcurrentAssociationsEachWriteTheirOwnImageBoxOnce) {
    constexpr int THREADS = 8;
    // These vectors get their full size before the threads start, and each thread touches only its
    // own index, so they need no lock.
    std::vector<std::string> image_boxes(THREADS);
    std::vector<int> failures(THREADS, 0);
    std::vector<std::size_t> left(THREADS, 0);
    {
        // A jthread joins when it is destroyed, so the end of this block waits for all the workers
        // before the results are read.
        std::vector<std::jthread> workers;
        for (int t = 0; t < THREADS; ++t) {
            // t is captured by value because the loop goes on changing it while the threads run;
            // the vectors are shared by reference.
            workers.emplace_back([&, t] {
                Association modality;
                for (int round = 0; round < 5; ++round) {
                    const CreatedFilmBox box = create_film_box();
                    if (round == 0) image_boxes[t] = box.image_box;
                    DcmDataset modification;
                    add_image_sequence(modification, 16, 16);
                    failures[t] +=
                        handle_n_set(request(GRAYSCALE_BOX, box.image_box, &modification)).status !=
                        0;
                    failures[t] += handle_n_action(print_request(box.film_box)).status != 0;
                }
                left[t] = modality.objects.size();  // never deleted: held until it ends
            });
        }
    }
    for (int f : failures) EXPECT_EQ(f, 0);
    // Five rounds, each leaving a film box and its image box: 5 x 2 = 10.
    for (std::size_t n : left) EXPECT_EQ(n, 10u);
    const auto per_uid = written_uids();
    // 8 threads x 5 rounds = 40 different UIDs. Fewer would mean a lost file, two boxes with the
    // same UID or one file written over another.
    EXPECT_EQ(per_uid.size(), std::size_t(THREADS) * 5);
    for (const auto& [uid, count] : per_uid) EXPECT_EQ(count, 1) << uid;
    // at() throws for a UID that was not written, which fails the test as well.
    for (const auto& uid : image_boxes) EXPECT_EQ(per_uid.at(uid), 1);
}

}  // namespace
}  // namespace zovik::scp::test
