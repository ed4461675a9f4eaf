#include "platform/opener.h"

#include "test_support.h"

#include <gtest/gtest.h>

using namespace zovik::platform;
using namespace zovik::platform::test_support;

class Opener : public TempDirTest {};

// Only refusals are tried here: an accepted target would start a real browser or viewer.
TEST_F(Opener, RefusesWhatTheSystemCannotOpen) {
    EXPECT_FALSE(open_with_system(""));
    EXPECT_FALSE(open_with_system((dir_ / "no such file.pdf").string()));
}
