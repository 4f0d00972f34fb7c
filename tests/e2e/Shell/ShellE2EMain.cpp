#include <gtest/gtest.h>

#include <QApplication>
#include <QtGlobal>

// The desktop fixture serves its bus objects from this process's Qt loop; the
// test program itself needs no display.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
