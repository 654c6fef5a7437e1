// kelvo-sim.exe as a real process for the tests of the Windows build.
//
// No runtime directory here: Windows keeps windows, atoms and mappings per desktop and session,
// so tests that host a simulator window run one at a time (the build gives them one CTest
// resource lock) instead of each in a directory of its own.
//
// Threads: one test thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::sim {

struct ProcessResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class SimProcess {
  public:
    // Starts the program and waits for its ready line. Raises kelvo::Exception, with what the
    // program printed, when it exits first or the deadline passes.
    explicit SimProcess(const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~SimProcess();  // kills a program that still runs
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& ReadyLine() const { return readyLine_; }
    // Ends the program at once, as a crash would (exit code 1).
    void Kill();
    // Exit code once the program ended, none at the deadline.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);
    std::string Output() const;
    std::string Errors() const;

    static ProcessResult Run(const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));
    static std::string ProgramPath();

  private:
    struct Impl;
    SimProcess(const std::vector<std::string>& args, bool waitReady,
               std::chrono::milliseconds timeout);
    std::unique_ptr<Impl> impl_;
    std::string readyLine_;
};

// A Windows command line of a program and its arguments, quoted as the C runtime splits it.
std::string CommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace kelvo::sim
