// KELVOServer-headless: the panel services and the simulator link without a window, for service
// use and for tests of the services without a window. It reads the settings file of the
// current directory like the windowed program, keeps the link as the window does (first attempt
// at start, a new attempt every 2 s while the simulator is away) and ends on Ctrl+C / SIGTERM.
//
// The main thread runs the hand-off queue: it waits until a worker posts a change (a row, a link
// text) and runs it, as the window's event loop would. Requests, accepts and the link's retries
// never wait for it.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/UMainLink.h"
#include "app/UMainPanels.h"
#include "net/ZnTcpIpcUdpServer.h"
#include "net/ZnTcpIpcUdpThread.h"
#include "platform/core/ProcessLimits.h"
#include "platform/core/StopSignal.h"
#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"
#include "settings/SettingsFile.h"
#include "simlink/FPCuser.h"

namespace kelvo {
namespace {

// What the window would show, printed one line per change when KELVO_TRACE is set (the same
// lines as the windowed program's trace).
class HeadlessFront final : public ILinkView, public IClientListView {
  public:
    explicit HeadlessFront(bool trace) : trace_(trace) {}

    void Trace(const std::string& line) const {
        if (!trace_)
            return;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    void SetLinkCaption(const std::string& caption) override { Trace("link: " + caption); }
    void SetApplicationTitle(const std::string& title) override { Trace("title: " + title); }

    int RowCount() const override { return static_cast<int>(rows_.size()); }
    void AppendRow(const std::string& address, const std::string& panelType,
                   const std::string& tag) override {
        rows_.push_back({address, panelType, tag});
        Trace("row added: " + address + " " + panelType + " (" + IntToStr(RowCount()) + " rows)");
    }
    std::string RowTag(int row) const override {
        return rows_.at(static_cast<std::size_t>(row))[2];
    }
    void DeleteRow(int row) override {
        const std::string tag = RowTag(row);
        rows_.erase(rows_.begin() + row);
        Trace("row removed: " + tag + " (" + IntToStr(RowCount()) + " rows)");
    }

  private:
    bool trace_;
    std::vector<std::array<std::string, 3>> rows_;
};

int Run() {
    // The socket layer first (WinSock on Windows): a program that cannot start it ends here.
    try {
        StartNetwork();
    } catch (const Exception& error) {
        std::fprintf(stderr, "KELVOServer-headless: %s\n", error.what());
        return 1;
    }
    SetMainThread();
    RaiseDescriptorLimit();
    // The stop request comes on a thread of its own; an empty call queued to the main thread
    // wakes its wait, and the loop then sees the request. Posted, not waited for: the watcher
    // must not hang on a main thread that has already left its loop.
    StopSignal stop([] { PostToMainThread([] {}); });

    HeadlessFront front(std::getenv("KELVO_TRACE") != nullptr);
    TLinkKeeper link(front);
    {
        TPanelServices services(front, link, [](std::uint32_t kind) { return GetPanelPort(kind); });
        if (std::getenv("KELVO_TRACE") != nullptr)
            services.SetNetworkLog(
                [&front](const std::string& line) { front.Trace("net: " + line); });
        link.FormCreate();
        try {
            services.SetUp();
        } catch (const std::exception& e) {
            // As the window does: the error is shown, the kinds set up before the failing one
            // go on serving, that kind and the ones after it stay off.
            std::fprintf(stderr, "KELVOServer-headless: %s\n", e.what());
            front.Trace(std::string("error: ") + e.what());
        }
        front.Trace("ready");
        while (!stop.Requested()) {
            WaitForSynchronize(std::chrono::milliseconds(1000));
            CheckSynchronize();
        }
        // An attempt or an exchange under way gives up after its current try, as the window's.
        link.Stop();
    }  // the servers end here; their last events still run on this thread
    LinkClose();
    return 0;
}

}  // namespace
}  // namespace kelvo

int main() {
    return kelvo::Run();
}
