#pragma once

#include "app/windowsystem.h"

#include <QtTest>

// QTEST_MAIN for the window tests: the window system is set up exactly as the client sets
// it up before its application object exists, so that a window test (on the offscreen
// platform, or on a real X server through with-tray-host.sh) runs the program users run.
#define WINDOW_TEST_MAIN(TestObject) \
    int main(int argc, char *argv[]) \
    { \
        prepareWindowSystem(); \
        QTEST_MAIN_IMPL(TestObject) \
    }
