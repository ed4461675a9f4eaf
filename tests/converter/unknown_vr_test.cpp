// Elements stored with VR UN (as some modalities and gateways write them) read as their real
// VR: the names, the job fields and the PDF header get text, not the bytes in hex.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "converter/dicom_converter.h"
#include "converter_test_support.h"
#include "runtime/config.h"

namespace zovik {
namespace {
namespace fs = std::filesystem;
using namespace zovik::testing;

// Replaces the element by one of VR UN that holds the same bytes.
void store_as_un(DcmDataset& ds, const DcmTagKey& key, const std::string& value) {
    ds.findAndDeleteElement(key);
    DcmTag tag(key);
    tag.setVR(DcmVR(EVR_UN));
    auto element = std::make_unique<DcmOtherByteOtherWord>(tag);
    std::string padded = value;
    if (padded.size() % 2) padded += ' ';
    ASSERT_TRUE(element
                    ->putUint8Array(reinterpret_cast<const Uint8*>(padded.data()),
                                    static_cast<unsigned long>(padded.size()))
                    .good());
    ASSERT_TRUE(ds.insert(element.release(), true).good());
}

TEST(UnknownVrTest, UnElementsReadAsText) {
    const fs::path dir = fresh_dir("un");
    {
        ConfigManager cm;
        ASSERT_TRUE(cm.update({{"images_directory", (dir / "image").string()},
                               {"pdfs_directory", (dir / "pdf").string()},
                               {"save_jpg_enabled", true},
                               {"save_pdf_enabled", true}}));
    }
    auto ds = make_image_dataset(ramp_image(16, 16));
    store_as_un(*ds, DCM_PatientName, "Last^First");
    store_as_un(*ds, DCM_PatientID, "ID-77");
    store_as_un(*ds, DCM_StudyDate, "20240315");
    store_as_un(*ds, DCM_StudyTime, "093000");
    store_as_un(*ds, DCM_Modality, "CR");
    const fs::path src = dir / "un.dcm";
    save_dicom(*ds, src);
    {  // the file really holds UN elements: (0010,0010) "UN" in explicit little endian
        std::ifstream in(src, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_NE(bytes.find(std::string("\x10\x00\x10\x00UN", 6)), std::string::npos);
    }

    const ConversionResult r = DicomConverter().convert(src);
    ASSERT_EQ(r.status, "ok") << r.message;
    EXPECT_EQ(r.patient_name, "Last_First");
    EXPECT_EQ(r.patient_id, "ID-77");
    EXPECT_EQ(r.study_date, "20240315");
    EXPECT_EQ(r.study_time, "093000");
    EXPECT_EQ(fs::path(*r.jpg).filename(), "Last_First_20240315_093000_123456789012.jpg");
    EXPECT_NE(
        pdf_text(*r.pdf).find("Patient: Last^First | ID: ID-77 | Date: 20240315 | Modality: CR"),
        std::string::npos)
        << pdf_text(*r.pdf);
}

}  // namespace
}  // namespace zovik
