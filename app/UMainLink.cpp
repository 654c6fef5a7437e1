#include "app/UMainLink.h"

#include "simlink/FPCuser.h"

namespace kelvo {

bool SimConnected = false;

namespace {
// The exchange failed because every try timed out, or because the window is gone.
constexpr std::uint32_t kExchangeTimedOut = 11;
constexpr std::uint32_t kExchangeWindowGone = 12;
}  // namespace

bool TLinkKeeper::TryOpen() {
    std::uint32_t resultCode = 0;
    if (!LinkOpen(0, resultCode))
        return false;
    view_.SetLinkCaption(kLinkConnected);
    view_.SetApplicationTitle(kAppTitle);
    SimConnected = true;
    return true;
}

void TLinkKeeper::FormCreate() {
    view_.SetRetryTimerEnabled(false);
    SimConnected = false;
    if (!TryOpen()) {
        view_.SetApplicationTitle(kAppTitleConnecting);
        view_.SetRetryTimerEnabled(true);
    }
}

void TLinkKeeper::TimerTick() {
    view_.SetLinkCaption(kLinkConnecting);
    if (TryOpen())
        view_.SetRetryTimerEnabled(false);
}

bool TLinkKeeper::ExchangeFailed(std::uint32_t resultCode) {
    if (resultCode != kExchangeTimedOut && resultCode != kExchangeWindowGone)
        return false;
    LinkClose();
    SimConnected = false;
    view_.SetLinkCaption(kLinkConnecting);
    view_.SetApplicationTitle(kAppTitleConnecting);
    view_.SetRetryTimerEnabled(true);
    return true;
}

}  // namespace kelvo
