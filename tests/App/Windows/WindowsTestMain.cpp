#include <gtest/gtest.h>

#include <QApplication>
#include <QtGlobal>

// Widgets need one QApplication for the whole program. Without a display the
// offscreen platform serves; a run that names a platform (the clipboard peer
// under Xvfb) keeps it.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
