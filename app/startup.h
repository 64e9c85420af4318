#pragma once

// The whole client behind main(): picks the mode from the command line, creates the
// application object that mode needs and runs it. Returns the process exit code.
int runClient(int argc, char **argv);
