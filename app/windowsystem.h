#pragma once

// Window-system choices made before the application object exists. The windows are
// plain widgets painted in software: loading the system's OpenGL driver would only add
// resident memory (Mesa's drivers pull in a compiler library of some 40 MB). A choice the
// user made in the environment is kept.
//
// Every program that opens the client's windows calls this first (the client, the
// window tests through WINDOW_TEST_MAIN, the window pictures), so that what is tested
// and pictured is what users run.
void prepareWindowSystem();
