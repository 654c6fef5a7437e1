// A program run as a real child process for end-to-end tests: its standard output is read line by
// line, waits have deadlines, and a child that still runs is killed when the object goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Spawn.h"

namespace kelvo::test {

class ChildProcess {
  public:
    // Starts `program` with `args` in `workDir`, with `env` added to this process's environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& workDir, const std::map<std::string, std::string>& env) {
        SpawnOptions options;
        options.WorkDir = workDir;
        options.Env = env;
        const Spawned child = Spawn(program, args, options);
        pid_ = child.Pid;
        out_ = child.Out;
    }

    ~ChildProcess() {
        if (pid_ > 0 && !exitCode_)
            KillAndReap(pid_);
        if (out_ >= 0)
            ::close(out_);
        if (exitFd_ >= 0)
            ::close(exitFd_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until a line holding `text` has been printed (at or after `from`, an index of the
    // lines so far); returns its index, or nothing when the deadline passes or the child ends.
    std::optional<std::size_t> WaitForLine(
        const std::string& text, std::size_t from = 0,
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                if (lines_[i].find(text) != std::string::npos)
                    return i;
            }
            if (!ReadMore(deadline))
                return std::nullopt;
        }
    }

    // Reads what the child prints for `timeout`, for a caller that waits on something else while
    // the child writes a lot: a full pipe would hold the child in its writes.
    void ReadFor(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (ReadMore(deadline)) {
        }
    }

    void Signal(int signalNumber) { ::kill(pid_, signalNumber); }
    pid_t Pid() const { return pid_; }

    // Exit code (128 + signal when killed) once the child has ended, nothing at the deadline.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exitCode_) {
            int status = 0;
            // Once its output has closed the child is ending: wait for it outright.
            pid_t done = ::waitpid(pid_, &status, out_ < 0 ? 0 : WNOHANG);
            if (done == pid_) {
                exitCode_ = ExitCodeOf(status);
                // What it printed before it ended is still in the pipe: take it (without waiting
                // for a process it started that may hold the pipe open).
                DrainPrinted();
                break;
            }
            // Until then wait on its output and on its end: a process it started (Wine's services,
            // say) may hold the output open after the child itself has gone.
            if (!ReadMore(deadline, ExitDescriptor()) &&
                std::chrono::steady_clock::now() >= deadline)
                break;
        }
        return exitCode_;
    }

    const std::vector<std::string>& Lines() const { return lines_; }
    std::string Output() const {
        std::string all;
        for (const auto& l : lines_)
            all += l + "\n";
        return all + partial_;
    }

  private:
    // Reads whatever the pipe holds now, up to its end, without waiting for more.
    void DrainPrinted() {
        while (out_ >= 0) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                return;
            }
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(out_);
                out_ = -1;
                return;
            }
            Take(buffer, static_cast<std::size_t>(n));
        }
    }

    void Take(const char* bytes, std::size_t n) {
        partial_.append(bytes, n);
        for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
    }

    // Readable once the child has ended (a pidfd); -1 where the kernel has none, and then only
    // the output's end tells.
    int ExitDescriptor() {
        if (exitFd_ < 0)
            exitFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        return exitFd_;
    }

    // Reads what the child printed, waiting up to `deadline`: false at the deadline or when its
    // output has closed, true when it read something or `exitFd` (ignored when -1) became
    // readable.
    bool ReadMore(std::chrono::steady_clock::time_point deadline, int exitFd = -1) {
        if (out_ < 0)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p[2] = {{out_, POLLIN, 0}, {exitFd, POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(left.count())) <= 0)
            return false;
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            return true;  // the child has ended; its output may stay open
        char buffer[4096];
        ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            return false;
        }
        Take(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int exitFd_ = -1;
    std::optional<int> exitCode_;
    std::vector<std::string> lines_;
    std::string partial_;
};

}  // namespace kelvo::test
