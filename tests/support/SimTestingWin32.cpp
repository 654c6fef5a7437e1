/*
 * Runs the simulator as a Windows child process, with one reader thread for each output pipe. The
 * readers append to strings in Impl under its mutex and signal a condition variable, on which the
 * constructor waits for the ready line and WaitExit for the last output. Each reader closes its
 * own pipe handle and then counts itself out in streamsOpen. Impl's destructor ends the process
 * before it joins the readers, because they watch the process handle to know when to stop.
 */
#include "tests/support/SimTestingWin32.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/core/SysUtils.h"

namespace kelvo::sim {

namespace {

using Clock = std::chrono::steady_clock;

// The build names the program by its path on the build machine; under Wine a Unix path is
// reached through drive Z:.
std::string WindowsPath(std::string path) {
    // "/b/sim" becomes "Z:\b\sim"; a path that does not start with a slash only has its slashes
    // turned.
    if (!path.empty() && path.front() == '/') {
        path = "Z:" + path;
    }
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

void AppendQuoted(std::string& line, const std::string& arg) {
    // An argument without blanks or quotes goes in as it is, since backslashes are special only
    // before a quote. An empty one must be quoted, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and one more escapes the quote: a\"b is written
        // "a\\\"b". Before any other character they stay single.
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

}  // namespace

std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
    std::string line;
    AppendQuoted(line, program);
    for (const std::string& arg : args) {
        line += ' ';
        AppendQuoted(line, arg);
    }
    return line;
}

// The mutex guards out, err and streamsOpen, which the readers share with the test thread. The
// process handles are filled in before the readers start, and exitCode is used by the test thread
// alone.
struct SimProcess::Impl {
    PROCESS_INFORMATION process{};
    std::thread outReader;
    std::thread errReader;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::string out;
    std::string err;
    int streamsOpen = 2;
    std::optional<int> exitCode;

    // Reads until the program has ended and its output is drained. The end of the pipe is not
    // waited for: under Wine a helper of the program (its console host) can keep the write end
    // open after the program was killed, and the read would never return.
    void Read(HANDLE pipe, std::string Impl::*into) {
        char buffer[4096];
        for (;;) {
            DWORD waiting = 0;
            if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) {
                break;  // the write end is closed
            }
            if (waiting == 0) {
                // The wait of up to 20 ms paces the polling. After the process has ended the pipe
                // is looked at once more, because output may have arrived between the first look
                // and the end.
                if (WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0 &&
                    PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting == 0) {
                    break;
                }
                continue;
            }
            DWORD got = 0;
            // Asking for no more than is already waiting keeps ReadFile from blocking.
            if (!ReadFile(pipe, buffer, std::min<DWORD>(waiting, sizeof buffer), &got, nullptr) ||
                got == 0) {
                break;
            }
            std::lock_guard lock(mutex);
            (this->*into).append(buffer, got);
            changed.notify_all();
        }
        CloseHandle(pipe);
        std::lock_guard lock(mutex);
        // Counted down after the last append, so at 0 both out and err are complete.
        --streamsOpen;
        changed.notify_all();
    }

    // The handles are closed only after the joins, since a reader may still be waiting on the
    // process. The joins are also required by std::thread, whose destructor ends the whole program
    // if the thread is still joinable.
    ~Impl() {
        if (process.hProcess != nullptr) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, 30000);
        }
        // The pipes end with the process (nothing else holds their write ends).
        if (outReader.joinable()) {
            outReader.join();
        }
        if (errReader.joinable()) {
            errReader.join();
        }
        if (process.hProcess != nullptr) {
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
    }
};

std::string SimProcess::ProgramPath() {
    return WindowsPath(KELVO_SIM_PROGRAM);
}

SimProcess::SimProcess(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
    : SimProcess(args, true, timeout) {}

SimProcess::SimProcess(const std::vector<std::string>& args, bool waitReady,
                       std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
        !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        throw Exception("CreatePipe failed");
    }
    // Only the child's ends are inherited.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    const std::string program = ProgramPath();
    std::string line = CommandLine(program, args);
    const BOOL started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &impl_->process);
    // Read before the CloseHandle calls, which may overwrite the error code.
    const DWORD error = GetLastError();
    // The parent gives up its write ends; while it held them, the pipes could not report their
    // end.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        // With null handles, Impl's destructor has no process to end or close.
        impl_->process = PROCESS_INFORMATION{};
        throw Exception("cannot start " + program + " (error " + std::to_string(error) + ")");
    }
    // The readers get a plain pointer to Impl, which stays valid because its destructor joins
    // them. From here on they own the read handles.
    Impl* impl = impl_.get();
    impl_->outReader = std::thread([impl, outRead] { impl->Read(outRead, &Impl::out); });
    impl_->errReader = std::thread([impl, errRead] { impl->Read(errRead, &Impl::err); });
    if (!waitReady) {
        return;
    }
    std::unique_lock lock(impl_->mutex);
    // Also wakes when both streams have ended, so a program that exits early is reported without
    // waiting out the timeout.
    const bool ready = impl_->changed.wait_for(lock, timeout, [impl] {
        return (impl->out.starts_with("kelvo-sim ready") &&
                impl->out.find('\n') != std::string::npos) ||
               impl->streamsOpen == 0;
    });
    if (!ready || !impl_->out.starts_with("kelvo-sim ready")) {
        const std::string printed = impl_->out + impl_->err;
        // Destroying Impl joins the readers, which need this mutex to finish; keeping it locked
        // would deadlock. The printed text was copied first because it goes with Impl.
        lock.unlock();
        impl_.reset();
        throw Exception("kelvo-sim did not become ready: " + printed);
    }
    readyLine_ = impl_->out.substr(0, impl_->out.find('\n'));
    // The line was cut at the newline, so a line ending of "\r\n" leaves a '\r' behind.
    if (!readyLine_.empty() && readyLine_.back() == '\r') {
        readyLine_.pop_back();
    }
}

// Defined here because unique_ptr needs the complete Impl to delete it.
SimProcess::~SimProcess() = default;

// Does not wait and leaves the handles open, so WaitExit can still collect the exit code and the
// last output.
void SimProcess::Kill() {
    if (impl_->process.hProcess != nullptr) {
        TerminateProcess(impl_->process.hProcess, 1);
    }
}

std::optional<int> SimProcess::WaitExit(std::chrono::milliseconds timeout) {
    if (impl_->exitCode) {
        return impl_->exitCode;
    }
    // A negative timeout becomes 0, a single look at the process; converted directly to the
    // unsigned DWORD it would be a very long wait.
    const auto ms = static_cast<DWORD>(timeout.count() < 0 ? 0 : timeout.count());
    if (WaitForSingleObject(impl_->process.hProcess, ms) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(impl_->process.hProcess, &code);
    // Whatever it printed last is read before the exit code is handed out.
    std::unique_lock lock(impl_->mutex);
    // Draining gets the full timeout again, so one call can take up to about twice the time given.
    impl_->changed.wait_for(lock, timeout, [this] { return impl_->streamsOpen == 0; });
    impl_->exitCode = static_cast<int>(code);
    return impl_->exitCode;
}

std::string SimProcess::Output() const {
    // Returns a copy made under the lock, as a reader may be appending at the same moment.
    std::lock_guard lock(impl_->mutex);
    return impl_->out;
}

std::string SimProcess::Errors() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->err;
}

ProcessResult SimProcess::Run(const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout) {
    // Does not wait for a ready line. At the deadline the exit code is -1, and the destructor ends
    // the program after its output so far has been copied.
    SimProcess process(args, false, timeout);
    ProcessResult result;
    result.exitCode = process.WaitExit(timeout).value_or(-1);
    result.out = process.Output();
    result.err = process.Errors();
    return result;
}

}  // namespace kelvo::sim
