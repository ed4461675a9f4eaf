// The view models post work from their worker threads to the Qt event loop, so the tests run
// with a core application and pump its events while they wait.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "test_support.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new zovik::test::PrivateHomeEnvironment("zovik_ui_views"));
    return RUN_ALL_TESTS();
}
