#pragma once

#include <QTest>

#include "ui/shell/application.h"

// Runs a QtTest class inside our own application object, which is the one
// that puts failures escaping event handlers on record.
#define QMR_UI_TEST_MAIN(TestClass)              \
    int main(int argc, char** argv)              \
    {                                            \
        qputenv("QT_QPA_PLATFORM", "offscreen"); \
        qmr::Application app(argc, argv);        \
        TestClass test;                          \
        return QTest::qExec(&test, argc, argv);  \
    }
