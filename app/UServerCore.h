// The server's core under every front-end: the simulator link's keeper and the nine panel services,
// made, wired and freed in one order, and the trace lines that scripts and the end-to-end tests
// read ("link: ", "title: ", "row added: ", "row removed: ", "net: ", "ready"). A front-end (the Qt
// window, the Win32 window, the headless server) implements ILinkView and IClientListView with
// what it draws, constructs the core, and forwards: the core calls the front-end's view first and
// then writes the trace line, so a line is read only once the window shows its change.
//
// Threads: main thread only, like the views it drives. The keeper and the services post their
// changes to the main thread; the core never runs on a network thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/LiveService.h"
#include "app/UMainLinkKeeper.h"
#include "app/UMainPanelServices.h"
#include "app/UTrace.h"
#include "settings/LiveSettings.h"

namespace kelvo {

// How long a program that is asked to end waits for a link try under way before it ends without
// it: an answering simulator takes well under a millisecond per exchange.
inline constexpr std::chrono::milliseconds kStopGrace{500};

// Ends the program at once with `code`, output flushed and nothing else run: for a program whose
// Stop left a link try behind. The system closes what the process holds (the link's mapping, the
// ports).
[[noreturn]] void EndProgramNow(int code);

// The interface address the ports listen on for a [NETWORK] LISTEN text: empty (every address)
// for an empty text and for "0.0.0.0", otherwise the trimmed text. Any thread.
std::string ListenInterface(const std::string& listen);

// Why the ports cannot listen on `address` (ListenInterface's result): empty when it is empty
// (every address) or exactly an IPv4 address of one of this machine's interfaces as they are now,
// otherwise the message for the user, naming the setting and the addresses there are. Any thread.
std::string ListenAddressProblem(const std::string& address);

class TServerCore final : private ILinkView, private IClientListView {
  public:
    // Shows an error of the services' set-up; the front-end writes its "error: " line (TraceError)
    // when it reports it. Main thread.
    using TSetUpError = std::function<void(const std::string& message)>;

    // Main thread. Starts the platform's socket layer (raising "WSAStartup error #%d" when that
    // fails: the program says so and ends), then makes the keeper (its retry timer idle) and the
    // services (none set up yet); without `getPanelPort` the ports come from the settings file.
    // The views must outlive the core.
    TServerCore(ILinkView& linkView, IClientListView& clientView,
                TGetPanelPort getPanelPort = nullptr);
    // Main thread: Stop, then the keeper goes.
    ~TServerCore() override;
    TServerCore(const TServerCore&) = delete;
    TServerCore& operator=(const TServerCore&) = delete;

    // Main thread, once, as the window is created: the first link attempt (up to
    // kFirstAttemptWait), then the services' set-up and the live port, all on the address of
    // [NETWORK] LISTEN. A set-up error goes to `setUpError` and the kinds set up before it go on
    // serving; a LISTEN that is not an address of this machine goes there too, and then no port
    // listens at all. Writes "ready" when done.
    void Start(const TSetUpError& setUpError);
    // Main thread. The link gives up an attempt or an exchange under way after its current try,
    // then every server ends (running the events their threads still hand over, which find the
    // views in place), the decoders go and the link is closed. Nothing is shown afterwards.
    // Idempotent.
    //
    // A try that the simulator does not answer lasts up to two seconds. With `grace`, Stop waits
    // that long at most for the link: false when a try is still under way then. Nothing has been
    // freed (the thread in the try still uses it); the program ends at once with EndProgramNow,
    // and the system closes the link and the ports. A later Stop waits the try out.
    bool Stop(std::chrono::milliseconds grace = std::chrono::milliseconds::max());

    // Main thread: the "error: " line of an error the front-end reports.
    void TraceError(const std::string& message) const;

    // Main thread (the keeper's own methods say where they may be called).
    TLinkKeeper& Link() { return link_; }
    const TLinkKeeper& Link() const { return link_; }
    // Main thread; nullptr after Stop.
    TPanelServices* Services() const { return services_.get(); }
    // Main thread: the live port's service, nullptr when it is not enabled, could not listen, or
    // after Stop.
    TLiveService* Live() const { return live_.get(); }
    // Main thread: the addresses to open the instrument pages at, one "http://ADDRESS:PORT/" for
    // each IPv4 address the live port listens on (every one of the machine's for 0.0.0.0); empty
    // when the live port serves no pages.
    const std::vector<std::string>& PageAddresses() const { return pageAddresses_; }

  private:
    // The live port, after the panel services' set-up: from the settings file's [LIVE] section.
    // A port that cannot be listened on is traced and leaves the panel ports as they are.
    void StartLive(const TLiveSettings& settings);

    // ILinkView, IClientListView: the front-end's view, then the trace line. Main thread, where
    // the keeper and the services post their changes.
    int RowCount() const override;
    void AppendRow(const std::string& address, const std::string& panelType,
                   const std::string& tag) override;
    std::string RowTag(int row) const override;
    void DeleteRow(int row) override;
    void SetLinkCaption(const std::string& caption) override;
    void SetApplicationTitle(const std::string& title) override;

    ILinkView& linkView_;
    IClientListView& clientView_;
    TLinkKeeper link_;
    std::unique_ptr<TPanelServices> services_;
    std::unique_ptr<TLiveService> live_;
    std::vector<std::string> pageAddresses_;
};

}  // namespace kelvo
