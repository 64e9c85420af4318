#pragma once

// Opens the window the windowed client starts with. For now that is the login window
// alone: closing it ends the program, and so does a successful sign-in, which has no
// main window to go on to yet.
void openFirstWindow();
