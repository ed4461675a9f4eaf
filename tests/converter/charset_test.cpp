// The converter's own character set conversion, used where DCMTK was built without one: every
// text element, nested ones too, becomes UTF-8 and the data set says so.
#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include "converter/study_fields.h"

namespace zovik {
namespace {

// One word in both encodings: each letter is one byte in ISO 8859-6 and two in UTF-8, so E5
// becomes D9 85 and four bytes become eight.
const std::string mohamed_8859_6 = "\xE5\xCD\xE5\xCF";
const std::string mohamed = "\xd9\x85\xd8\xad\xd9\x85\xd8\xaf";

TEST(ConvertTextToUtf8, ConvertsTopLevelAndNestedTextAndMarksTheSet) {
    DcmDataset ds;
    ASSERT_TRUE(ds.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 127").good());
    ASSERT_TRUE(ds.putAndInsertString(DCM_PatientName, (mohamed_8859_6 + "^Ali").c_str()).good());
    ASSERT_TRUE(ds.putAndInsertString(DCM_PatientID, "P-1").good());
    DcmItem* nested = nullptr;
    // Item number -2 makes DCMTK append a new item, so the second name sits one level down, where
    // only a conversion that descends into sequences reaches it.
    ASSERT_TRUE(ds.findOrCreateSequenceItem(DCM_ReferencedPatientSequence, nested, -2).good());
    ASSERT_TRUE(nested->putAndInsertString(DCM_PatientName, mohamed_8859_6.c_str()).good());

    ASSERT_TRUE(convert_text_to_utf8(ds));
    EXPECT_EQ(element_text(ds, DCM_PatientName), mohamed + "^Ali");
    EXPECT_EQ(element_text(ds, DCM_PatientID), "P-1");
    EXPECT_EQ(element_text(*nested, DCM_PatientName), mohamed);
    EXPECT_EQ(element_text(ds, DCM_SpecificCharacterSet), "ISO_IR 192");
}

TEST(ConvertTextToUtf8, LeavesSetsWithNothingToConvertAsTheyAre) {
    // In turn: no character set at all, UTF-8 already, a two-valued term with code extensions, and
    // a term that names no known set. The name holds UTF-8 bytes in each round, so converting it
    // from some other set would show up as changed text.
    for (const char* term : {"", "ISO_IR 192", "ISO 2022 IR 6\\ISO 2022 IR 87", "ISO_IR 999"}) {
        SCOPED_TRACE(term);
        DcmDataset ds;
        if (*term) {
            ASSERT_TRUE(ds.putAndInsertString(DCM_SpecificCharacterSet, term).good());
        }
        ASSERT_TRUE(ds.putAndInsertString(DCM_PatientName, mohamed.c_str()).good());
        EXPECT_FALSE(convert_text_to_utf8(ds));
        EXPECT_EQ(element_text(ds, DCM_PatientName), mohamed);
        EXPECT_EQ(element_text(ds, DCM_SpecificCharacterSet), term);
    }
}

}  // namespace
}  // namespace zovik
