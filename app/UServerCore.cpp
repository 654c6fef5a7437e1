#include "app/UServerCore.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/StatusJson.h"
#include "live/LiveMachine.h"
#include "live/LivePages.h"
#include "net/ZnTcpIpcUdpBlockServer.h"
#include "net/ZnTcpIpcUdpStart.h"
#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"
#include "settings/LiveSettings.h"
#include "settings/SettingsFile.h"
#include "simlink/FPCuser.h"

namespace kelvo {

namespace {

// Panel connections a live client's status lists at most; the rest are counted.
constexpr std::size_t kStatusConnections = 64;

// Where an installation on Linux puts the pages (CMAKE_INSTALL_DATADIR); Windows has them beside
// the program only.
#ifdef KELVO_INSTALLED_PAGES
const char* const kInstalledPages = KELVO_INSTALLED_PAGES;
#else
const char* const kInstalledPages = "";
#endif

// The IPv4 addresses a page can be opened at when the live port listens on `listen`.
std::vector<std::string> PageHosts(const std::string& listen) {
    if (listen != "0.0.0.0") {
        return {listen};
    }
    std::vector<std::string> hosts;
    for (const std::string& address : live::MachineAddresses()) {
        if (address.find(':') == std::string::npos &&
            std::find(hosts.begin(), hosts.end(), address) == hosts.end()) {
            hosts.push_back(address);
        }
    }
    if (hosts.empty()) {
        hosts.emplace_back("127.0.0.1");
    }
    return hosts;
}

}  // namespace

TServerCore::TServerCore(ILinkView& linkView, IClientListView& clientView,
                         TGetPanelPort getPanelPort)
    : linkView_(linkView), clientView_(clientView), link_((StartNetwork(), *this)) {
    assert(IsMainThread());
    if (!getPanelPort) {
        getPanelPort = [](std::uint32_t kind) { return GetPanelPort(kind); };
    }
    services_ = std::make_unique<TPanelServices>(static_cast<IClientListView&>(*this), link_,
                                                 std::move(getPanelPort));
    if (TraceEnabled()) {
        services_->SetNetworkLog([](const std::string& line) { Trace("net: " + line); });
        services_->SetRowTrace([](const std::string& line) { Trace(line); });
    }
}

TServerCore::~TServerCore() {
    Stop();
}

void TServerCore::Start(const TSetUpError& setUpError) {
    assert(IsMainThread());
    link_.FormCreate();
    const TLiveSettings settings = ReadLiveSettings(SettingsFilePath());
    const std::string listen = ListenInterface(settings.Listen);
    if (const std::string problem = ListenAddressProblem(listen); !problem.empty()) {
        // The owner asked for one network; a port open on any other is what they wanted to
        // avoid, so no port listens at all until the setting is mended.
        setUpError(problem);
        Trace("ready");
        return;
    }
    services_->SetListenAddress(listen);
    try {
        services_->SetUp();
    } catch (const std::exception& e) {
        // As an error in a window's creation: shown, and the window still opens. The kinds from
        // the failing one on do not serve.
        setUpError(e.what());
    }
    StartLive(settings);
    Trace("ready");
}

std::string ListenInterface(const std::string& listen) {
    const std::string text = Trim(listen);
    return text == kDefaultListenAddress ? std::string() : text;
}

std::string ListenAddressProblem(const std::string& address) {
    if (address.empty()) {
        return {};
    }
    const std::vector<std::string> addresses = InterfaceAddresses();
    if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) {
        return {};
    }
    std::string known;
    for (const std::string& each : addresses) {
        known += (known.empty() ? "" : ", ") + each;
    }
    return "[NETWORK] LISTEN=" + address +
           " is not an IPv4 address of this machine (its addresses: " + known +
           "), so no port listens. Set one of them, or leave LISTEN empty to listen on every "
           "address, and start the server again.";
}

bool TServerCore::Stop(std::chrono::milliseconds grace) {
    assert(IsMainThread());
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        grace == std::chrono::milliseconds::max() ? Clock::time_point::max() : Clock::now() + grace;
    // An attempt or an exchange under way gives up after its current try.
    if (!link_.Stop(deadline)) {
        Trace("stop: the simulator does not answer; the link's try under way is abandoned");
        return false;
    }
    // The live clients go first: their jobs ride the scheduler, which goes with the services; the
    // service itself stays until then, since an exchange under way may still answer its jobs.
    if (live_) {
        live_->Stop();
    }
    services_.reset();
    live_.reset();
    // Nobody uses the link any more.
    SimLink().SetConnected(false);
    LinkClose();
    return true;
}

void EndProgramNow(int code) {
    // _Exit runs no destructors or exit handlers and need not flush streams, so buffered output is
    // written first.
    std::fflush(nullptr);
    std::_Exit(code);
}

void TServerCore::StartLive(const TLiveSettings& settings) {
    for (const std::string& problem : settings.Problems) {
        Trace("live: setting: " + problem);
    }
    if (!settings.Enable) {
        return;
    }
    TLiveRules rules;
    rules.Write = settings.Write;
    rules.FromAllowed = [ranges = settings.WriteFrom](const std::string& address) {
        return AddressAllowed(ranges, address);
    };
    rules.RangeWritable = [ranges = settings.Writable](std::uint32_t offset, std::uint32_t size) {
        return WritableRange(ranges, offset, size);
    };
    TLiveHooks hooks;
    if (TraceEnabled()) {
        hooks.Trace = [](const std::string& line) { Trace(line); };
    }
    TPanelServices* services = services_.get();
    hooks.RowAdded = [services](const std::string& address) {
        services->Rows().Added(kLiveRowKind, address);
    };
    hooks.RowRemoved = [services] { services->Rows().Removed(kLiveRowKind); };
    // The addresses a tablet on the network opens the pages at (the index shows them), loopback
    // left out: none when the port listens on loopback only.
    std::vector<std::string> networkHosts;
    for (const std::string& host : PageHosts(settings.Listen)) {
        if (host.rfind("127.", 0) != 0) {
            networkHosts.push_back(host);
        }
    }
    hooks.PanelStatus = [services, networkHosts](std::string& json, const std::string& linkState) {
        json += "\"addresses\":[";
        for (std::size_t i = 0; i < networkHosts.size(); ++i) {
            if (i != 0) {
                json += ",";
            }
            AppendJsonString(json, networkHosts[i]);
        }
        json += "],";
        AppendLinkJson(json, linkState, services->LinkFigures());
        json += ",";
        std::size_t total = 0;
        const auto shown = services->ConnectionFigures(kStatusConnections, &total);
        AppendPanelsJson(json, shown, total);
    };
    auto live =
        std::make_unique<TLiveService>(services_->Scheduler(), std::move(rules), std::move(hooks));
    live->SetPages(live::FindPageFolder(live::ProgramFolder(), kInstalledPages));
    try {
        live->Start(settings.Listen, settings.Port, SimConnected);
    } catch (const std::exception& e) {
        // The panel ports serve on; the live port's absence is said where the trace goes and on
        // standard error, never in a box the user has to close.
        Trace(std::string("live: ") + e.what());
        std::fprintf(stderr, "KELVO Server: live port: %s\n", e.what());
        return;
    }
    Trace("live: listening on port " + IntToStr(live->Port()));
    pageAddresses_.clear();
    if (live->Pages().empty()) {
        Trace("live: no pages (no folder with an index.html beside the program or installed)");
    } else {
        Trace("live: pages from " + live->Pages().string());
        for (const std::string& host : PageHosts(settings.Listen)) {
            pageAddresses_.push_back("http://" + host + ":" + IntToStr(live->Port()) + "/");
            Trace("live: pages at " + pageAddresses_.back());
        }
    }
    live_ = std::move(live);
}

void TServerCore::TraceError(const std::string& message) const {
    assert(IsMainThread());
    Trace("error: " + message);
}

void TServerCore::SetLinkCaption(const std::string& caption) {
    assert(IsMainThread());
    linkView_.SetLinkCaption(caption);
    Trace("link: " + caption);
    if (live_) {
        live_->LinkState(caption);
    }
}

void TServerCore::SetApplicationTitle(const std::string& title) {
    assert(IsMainThread());
    linkView_.SetApplicationTitle(title);
    Trace("title: " + title);
}

int TServerCore::RowCount() const {
    return clientView_.RowCount();
}

void TServerCore::AppendRow(const std::string& address, const std::string& panelType,
                            const std::string& tag) {
    assert(IsMainThread());
    clientView_.AppendRow(address, panelType, tag);
}

std::string TServerCore::RowTag(int row) const {
    return clientView_.RowTag(row);
}

void TServerCore::DeleteRow(int row) {
    assert(IsMainThread());
    clientView_.DeleteRow(row);
}

}  // namespace kelvo
