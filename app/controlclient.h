#pragma once

// The command-line control of the running client: sends the request given on the command
// line ("--status", "--connect [NODE-ID]", "--disconnect", "--toggle", "--json") over the
// single-instance socket, prints the one-line answer and returns the exit code: 0 done,
// 1 failed (the reason is printed), 2 wrong use, 3 no client runs. Starts no client.
int runControlCommand(int argc, char **argv);
