// Running outside programs by argument vector: every argument reaches the
// program as it is, whatever blanks, quotes or shell characters it holds.
// Use this for every command that carries a path, a device, a host or any
// other value of the job; a shell line (ExecuteCmd) only for constant text.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// Runs argv[0] (looked up in PATH unless it holds a "/") with argv and
// returns its exit status: 127 when it cannot be run (missing program), -1
// when a signal ended it, errno when it could not be started. The command
// and its result are logged at level 3 ("Execute command [...] result: N.")
// unless silent. With output, its standard output is captured there (at
// most maxOutput bytes); otherwise it goes where the program's goes.
int RunProgram(const std::vector<std::string>& argv, bool silent = false, std::string* output = nullptr,
               size_t maxOutput = 65536);

// The command as one line for log messages: the arguments separated by
// blanks, each one that holds blanks, quotes or shell characters in single
// quotes.
std::string CommandText(const std::vector<std::string>& argv);
