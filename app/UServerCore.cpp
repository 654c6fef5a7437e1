#include "app/UServerCore.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "net/ZnTcpIpcUdpStart.h"
#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"
#include "settings/SettingsFile.h"
#include "simlink/FPCuser.h"

namespace kelvo {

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
    try {
        services_->SetUp();
    } catch (const std::exception& e) {
        // As an error in a window's creation: shown, and the window still opens. The kinds from
        // the failing one on do not serve.
        setUpError(e.what());
    }
    Trace("ready");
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
    services_.reset();
    // Nobody uses the link any more.
    SimLink().SetConnected(false);
    LinkClose();
    return true;
}

void EndProgramNow(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

void TServerCore::TraceError(const std::string& message) const {
    assert(IsMainThread());
    Trace("error: " + message);
}

void TServerCore::SetLinkCaption(const std::string& caption) {
    assert(IsMainThread());
    linkView_.SetLinkCaption(caption);
    Trace("link: " + caption);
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
