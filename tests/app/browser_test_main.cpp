// One application, and so one browser engine, for the whole test binary.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "tests/app/browser_test_support.h"

int main(int argc, char** argv) {
    const bool child = argc >= 3 && std::strcmp(argv[1], "--child") == 0;
    if (!child) testing::InitGoogleTest(&argc, argv);
    if (!child && testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // no engine at build time

    if (!pelmora::test::prepare_browser_process()) return 1;
    QApplication app(argc, argv);
    if (child) {
        const pelmora::test::ChildRoutine routine = pelmora::test::find_child(QString::fromLocal8Bit(argv[2]));
        if (!routine) return 2;
        return routine(QApplication::arguments().mid(3));
    }
    return RUN_ALL_TESTS();
}
