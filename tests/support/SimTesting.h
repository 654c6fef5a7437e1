// Helpers for tests that need a simulator stand-in: a private runtime directory, and kelvo-sim
// run as a real process.
//
// Threads: one test thread. ScopedIpcDir changes the process environment; create it before any
// thread that reads KELVO_IPC_DIR starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::sim {

// A fresh directory (mkdtemp, mode 0700) that KELVO_IPC_DIR points to while the object lives;
// removed with its contents afterwards, and the variable restored.
class ScopedIpcDir {
  public:
    ScopedIpcDir();
    ~ScopedIpcDir();
    ScopedIpcDir(const ScopedIpcDir&) = delete;
    ScopedIpcDir& operator=(const ScopedIpcDir&) = delete;

    const std::string& Path() const { return path_; }
    // Names of the entries in the directory, sorted.
    std::vector<std::string> Entries() const;

  private:
    std::string path_;
    std::optional<std::string> previous_;
};

struct ProcessResult {
    int exitCode = -1;  // 128 + signal number when killed by a signal
    std::string out;
    std::string err;
};

// kelvo-sim as a child process with its own runtime directory.
class SimProcess {
  public:
    // Starts the program and waits for its ready line. Raises kelvo::Exception, with what the
    // program printed, when it exits first or the deadline passes.
    SimProcess(const std::vector<std::string>& args, const std::string& ipcDir,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~SimProcess();  // kills and reaps a program that still runs
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    pid_t Pid() const { return pid_; }
    const std::string& ReadyLine() const { return readyLine_; }
    void Signal(int signalNumber);
    // Exit code (128 + signal when killed) once the program ended, none at the deadline.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);
    // Everything printed on standard output so far.
    const std::string& Output() const { return out_; }
    const std::string& Errors() const { return err_; }

    // Runs the program to its end (killed at the deadline) and returns what it printed.
    static ProcessResult Run(const std::vector<std::string>& args, const std::string& ipcDir,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
    static std::string ProgramPath();

  private:
    bool Pump(std::chrono::steady_clock::time_point deadline);
    void Cleanup();

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::optional<int> exitCode_;
    std::string out_;
    std::string err_;
    std::string readyLine_;
};

}  // namespace kelvo::sim
