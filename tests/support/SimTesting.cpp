/*
 * Gives a test a private runtime directory and runs the simulator as a child whose two output
 * pipes are read on the test's own thread. Pump is the only reader: the constructor calls it until
 * the ready line is complete, and WaitExit until both pipes have ended. Nothing is read between
 * those calls. A set exitCode_ means that the child has been reaped, and both signalling and
 * cleanup depend on it.
 */
#include "tests/support/SimTesting.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/core/SysUtils.h"
#include "tests/support/Spawn.h"

namespace kelvo::sim {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ScopedIpcDir::ScopedIpcDir() {
    const char* base = std::getenv("TMPDIR");
    // Only an absolute TMPDIR is used; unset, empty or relative, as in "tmp/x", it gives way to
    // /tmp.
    std::string pattern =
        std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/kelvo-ipc-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw Exception("mkdtemp failed: " + std::string(std::strerror(errno)));
    }
    path_ = pattern;
    // Copied into a string, because the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv("KELVO_IPC_DIR")) {
        previous_ = old;
    }
    setenv("KELVO_IPC_DIR", path_.c_str(), 1);
}

ScopedIpcDir::~ScopedIpcDir() {
    if (previous_) {
        setenv("KELVO_IPC_DIR", previous_->c_str(), 1);
    } else {
        unsetenv("KELVO_IPC_DIR");
    }
    // The overload with an error code does not throw on a file system error, which would end the
    // process from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScopedIpcDir::Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string SimProcess::ProgramPath() {
    return KELVO_SIM_PROGRAM;
}

SimProcess::SimProcess(const std::vector<std::string>& args, const std::string& ipcDir,
                       std::chrono::milliseconds timeout) {
    test::SpawnOptions options;
    options.Streams = test::SpawnOptions::Output::kSeparate;
    options.Env = {{"KELVO_IPC_DIR", ipcDir}};
    const std::string program = ProgramPath();
    try {
        const test::Spawned child = test::Spawn(program, args, options);
        pid_ = child.Pid;
        outFd_ = child.Out;
        errFd_ = child.Err;
    } catch (const std::exception& error) {
        throw Exception(error.what());
    }
    if (timeout.count() < 0) {
        return;  // Run: the caller waits for the end itself
    }
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const std::size_t newline = out_.find('\n');
        // The prefix alone is not enough, since a read can stop in the middle of the line. The
        // text must also be the very first output.
        if (newline != std::string::npos && out_.starts_with("kelvo-sim ready")) {
            readyLine_ = out_.substr(0, newline);
            return;
        }
        if (!Pump(deadline)) {
            // The destructor does not run for an object whose constructor throws, so the child and
            // the pipes are released here.
            const std::string printed = out_ + err_;
            Cleanup();
            throw Exception("kelvo-sim did not become ready: " + printed);
        }
    }
}

SimProcess::~SimProcess() {
    Cleanup();
}

void SimProcess::Cleanup() {
    // Once reaped, the process number may belong to another process, so a known exit code rules
    // out the kill.
    if (pid_ > 0 && !exitCode_) {
        exitCode_ = test::KillAndReap(pid_);
    }
    if (outFd_ >= 0) {
        close(outFd_);
        outFd_ = -1;
    }
    if (errFd_ >= 0) {
        close(errFd_);
        errFd_ = -1;
    }
}

// Reads whatever the program printed; false once both streams ended or the deadline passed.
bool SimProcess::Pump(Clock::time_point deadline) {
    // poll skips a negative descriptor and leaves its revents at 0, so a stream that has ended can
    // stay in the array.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) {
        return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        return false;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    // An interrupted wait counts as progress; the caller comes back with the same deadline, so the
    // total time does not grow.
    if (ready < 0 && errno == EINTR) {
        return true;
    }
    if (ready <= 0) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        // One call takes at most 4096 bytes from each stream. With 10000 bytes waiting, poll
        // reports the stream again and the next calls fetch the rest.
        char buffer[4096];
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
            (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(fds[i].fd);
            (i == 0 ? outFd_ : errFd_) = -1;
        }
    }
    return outFd_ >= 0 || errFd_ >= 0;
}

void SimProcess::Signal(int signalNumber) {
    if (pid_ > 0 && !exitCode_) {
        kill(pid_, signalNumber);
    }
}

std::optional<int> SimProcess::WaitExit(std::chrono::milliseconds timeout) {
    if (exitCode_ || pid_ <= 0) {
        return exitCode_;
    }
    // The program's output pipes close when it ends; nothing else holds them.
    const Clock::time_point deadline = Clock::now() + timeout;
    // Reading while waiting also keeps the child from blocking on a full pipe, which would stop it
    // from ever ending.
    while (Pump(deadline)) {
    }
    // A stream still open means that the deadline came first. Nothing is reaped, so the caller may
    // wait again or send a signal.
    if (outFd_ >= 0 || errFd_ >= 0) {
        return std::nullopt;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exitCode_ = test::ExitCodeOf(status);
    return exitCode_;
}

ProcessResult SimProcess::Run(const std::vector<std::string>& args, const std::string& ipcDir,
                              std::chrono::milliseconds timeout) {
    // The negative timeout skips the wait for the ready line, so programs that print none can be
    // run too. At the deadline the exit code stays -1, and the destructor kills the child after
    // the output has been copied.
    SimProcess process(args, ipcDir, std::chrono::milliseconds(-1));
    ProcessResult result;
    const std::optional<int> code = process.WaitExit(timeout);
    result.exitCode = code.value_or(-1);
    result.out = process.out_;
    result.err = process.err_;
    return result;
}

}  // namespace kelvo::sim
