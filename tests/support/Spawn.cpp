/*
 * Builds the child's arguments, environment and output descriptors in the parent, then forks, and
 * the child only redirects, resets signals and executes. The read ends of the pipes go to the
 * caller in the result, while the parent closes its own write ends. Ending a child goes through
 * one decoding of the wait status, so a killed child and one that exits by itself give codes on
 * the same scale.
 */
#include "tests/support/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace kelvo::test {

namespace {

// Has no destructor on purpose of use: the read ends outlive Spawn in its result, so each failure
// path calls Close itself.
struct Pipe {
    int Read = -1, Write = -1;
    void Open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
        Read = fds[0];
        Write = fds[1];
    }
    void Close() {
        for (int* fd : {&Read, &Write}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }
};

}  // namespace

Spawned Spawn(const std::string& program, const std::vector<std::string>& args,
              const SpawnOptions& options) {
    // Everything the child needs is made before the fork: after it, in a process with threads,
    // the child may only call what is safe in a signal handler.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        const std::string name(*entry, equals != nullptr ? equals - *entry : std::strlen(*entry));
        // An inherited entry that options.Env also names is left out, so the child never sees two
        // values for one name.
        if (options.Env.count(name) == 0)
            environment.emplace_back(*entry);
    }
    for (const auto& [name, value] : options.Env)
        environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into the strings' own storage, so `environment` must not grow or change
    // from here until execve.
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    rlimit fdLimit{};
    if (options.SoftFdLimit) {
        ::getrlimit(RLIMIT_NOFILE, &fdLimit);
        // A soft limit above the hard one would be refused: asking for 4096 under a hard limit of
        // 1024 gives 1024.
        fdLimit.rlim_cur = std::min(*options.SoftFdLimit, fdLimit.rlim_max);
    }

    Pipe out, err;
    int null = -1;
    try {
        if (options.Streams == SpawnOptions::Output::kDiscarded) {
            null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null < 0)
                throw std::runtime_error("cannot open /dev/null");
        } else {
            out.Open();
            if (options.Streams == SpawnOptions::Output::kSeparate)
                err.Open();
        }
    } catch (...) {
        // Only `out` can be open here, since a failed Open stores nothing in `err`.
        out.Close();
        throw;
    }
    const int outTo = null >= 0 ? null : out.Write;
    // Discarded output goes to `null`, separate errors to their own pipe, and joined errors to the
    // pipe of standard output.
    const int errTo = null >= 0 ? null : err.Write >= 0 ? err.Write : out.Write;

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outTo, STDOUT_FILENO);
        ::dup2(errTo, STDERR_FILENO);
        // The signal mask and ignored signals survive execve, so both are reset here.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signalNumber : {SIGINT, SIGTERM, SIGPIPE})
            ::signal(signalNumber, SIG_DFL);
        if (!options.WorkDir.empty() && ::chdir(options.WorkDir.c_str()) != 0)
            ::_exit(126);
        if (options.SoftFdLimit)
            ::setrlimit(RLIMIT_NOFILE, &fdLimit);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // Saved at once, because the closes below may overwrite errno.
    const int forkError = errno;
    if (null >= 0)
        ::close(null);
    // While the parent held a write end, the reader would never see end of file. The -1 keeps
    // Close below from closing it twice.
    if (out.Write >= 0)
        ::close(std::exchange(out.Write, -1));
    if (err.Write >= 0)
        ::close(std::exchange(err.Write, -1));
    if (pid < 0) {
        out.Close();
        err.Close();
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(forkError));
    }
    return Spawned{pid, out.Read, err.Read};
}

int ExitCodeOf(int status) {
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int KillAndReap(pid_t pid) {
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGKILL);
    int status = 0;
    // A signal handled in this process can interrupt the wait, which then starts again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ExitCodeOf(status);
}

}  // namespace kelvo::test
