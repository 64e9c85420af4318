#pragma once

// Window-system choices made before the application object exists. The windows are
// plain widgets painted in software: loading the system's OpenGL driver would only add
// resident memory (Mesa's drivers pull in a compiler library of some 40 MB). A choice the
// user made in the environment is kept.
void prepareWindowSystem();
