// kelvo-panel --live: the live port's commands (get, sub, set, status) from the command line, on
// top of LiveClient. Runs on the program's main thread; its watch takes Ctrl-C and SIGTERM.
#pragma once

#include <string>
#include <vector>

namespace kelvo {

// The live commands' part of kelvo-panel's help.
extern const char* const kLiveUsage;

// Runs the command in `args` (the program's arguments without its name and without --live).
// Prints answers on standard output, problems on standard error followed by `usage` for bad
// arguments. Returns the exit code: 0 done, 1 an error answer or none in time, 2 bad arguments,
// 3 cannot connect, 4 the server closed or reset the connection. Main thread.
int RunLiveCommand(const std::vector<std::string>& args, const std::string& usage);

// `json` (one line, as `status` answers it) laid out with one member a line, indented by two
// blanks a level; strings are kept as they are. Any thread.
std::string PrettyJson(const std::string& json);

}  // namespace kelvo
