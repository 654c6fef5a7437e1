// KELVOServer-headless: the server's core without a window, for service use and for tests of the
// services without a window. It reads the settings file of the current directory like the
// windowed program, keeps the link as the window does (first attempt at start, a new attempt every
// 2 s while the simulator is away) and ends on Ctrl+C / SIGTERM.
//
// The main thread runs the hand-off queue: it waits until a worker posts a change (a row, a link
// text) and runs it, as the window's event loop would. Requests, accepts and the link's retries
// never wait for it.
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/UServerCore.h"
#include "platform/core/ProcessLimits.h"
#include "platform/core/StopSignal.h"
#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"

namespace kelvo {
namespace {

// What the window would show: nothing but the rows the client list needs (the core traces every
// change).
class HeadlessFront final : public ILinkView, public IClientListView {
  public:
    void SetLinkCaption(const std::string&) override {}
    void SetApplicationTitle(const std::string&) override {}

    int RowCount() const override { return static_cast<int>(rows_.size()); }
    void AppendRow(const std::string& address, const std::string& panelType,
                   const std::string& tag) override {
        rows_.push_back({address, panelType, tag});
    }
    std::string RowTag(int row) const override {
        return rows_.at(static_cast<std::size_t>(row))[2];
    }
    void DeleteRow(int row) override { rows_.erase(rows_.begin() + row); }

  private:
    std::vector<std::array<std::string, 3>> rows_;
};

int Run() {
    SetMainThread();
    RaiseDescriptorLimit();
    // The stop request comes on a thread of its own; an empty call queued to the main thread
    // wakes its wait, and the loop then sees the request. Posted, not waited for: the watcher
    // must not hang on a main thread that has already left its loop.
    StopSignal stop([] { PostToMainThread([] {}); });

    HeadlessFront front;
    // The core starts the socket layer (WinSock on Windows) first: a program that cannot start it
    // ends here.
    std::unique_ptr<TServerCore> made;
    try {
        made = std::make_unique<TServerCore>(front, front);
    } catch (const Exception& error) {
        std::fprintf(stderr, "KELVOServer-headless: %s\n", error.what());
        return 1;
    }
    TServerCore& core = *made;
    core.Start([&core](const std::string& message) {
        // As the window does: the error is shown, the kinds set up before the failing one go on
        // serving, that kind and the ones after it stay off.
        std::fprintf(stderr, "KELVOServer-headless: %s\n", message.c_str());
        core.TraceError(message);
    });
    // Where a browser on this machine or the network opens the instruments.
    for (const std::string& address : core.PageAddresses()) {
        std::printf("KELVOServer-headless: pages at %s\n", address.c_str());
    }
    std::fflush(stdout);
    while (!stop.Requested()) {
        WaitForSynchronize(std::chrono::milliseconds(1000));
        CheckSynchronize();
    }
    // The servers end here; their last events still run on this thread. A link try that the
    // simulator leaves unanswered is not waited out.
    if (!core.Stop(kStopGrace)) {
        EndProgramNow(0);
    }
    return 0;
}

}  // namespace
}  // namespace kelvo

int main() {
    return kelvo::Run();
}
