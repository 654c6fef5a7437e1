// Starting a program as a child process for tests, the soak and the benchmarks: one way to start
// it, with its output on pipes the caller reads (or thrown away), in a directory, with variables
// added to this process's environment and the signals a shell would give it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::test {

struct SpawnOptions {
    enum class Output {
        kJoined,    // standard output and error on one pipe (Spawned::Out)
        kSeparate,  // each on a pipe of its own (Spawned::Out, Spawned::Err)
        kDiscarded  // both to /dev/null
    };
    Output Streams = Output::kJoined;
    std::string WorkDir;                     // empty: this process's
    std::map<std::string, std::string> Env;  // set in the child, over this process's values
    std::optional<rlim_t> SoftFdLimit;       // the child's soft limit of open files
};

// The started child: its id and the read ends of its pipes (-1 where there is none), both
// close-on-exec and blocking. The caller reaps the child and closes the pipes.
struct Spawned {
    pid_t Pid = -1;
    int Out = -1;
    int Err = -1;
};

// Starts `program` with `args` (argv[0] is `program`). The child starts with no signal blocked
// and the default action for SIGINT, SIGTERM and SIGPIPE, as from a shell, whatever this process
// blocks or ignores. Raises std::runtime_error when it cannot start; a program that cannot be
// run ends with 127 (126 when the working directory is not there).
Spawned Spawn(const std::string& program, const std::vector<std::string>& args,
              const SpawnOptions& options = {});

// The exit code of a waitpid status: 128 + the signal's number when a signal ended the child.
int ExitCodeOf(int status);

// Kills the child (waking it first, in case it was stopped) and reaps it; returns ExitCodeOf.
int KillAndReap(pid_t pid);

}  // namespace kelvo::test
