// What the window shows of the simulator link: the state label's captions, the application's
// titles, and the view the link keeper (app/UMainLinkKeeper.h) shows them through.
#pragma once

#include <string>

namespace kelvo {

inline constexpr const char* kAppTitle = "KELVO Server v1.0a";
inline constexpr const char* kAppTitleConnecting = "KELVO Server v1.0a - Connecting...";
inline constexpr const char* kLinkNotConnected = "NOT CONNECTED";
inline constexpr const char* kLinkConnecting = "CONNECTING...";
inline constexpr const char* kLinkConnected = "CONNECTED";

// What the window does for the link: the state label and the application title. Main thread
// only: the keeper posts every change there.
class ILinkView {
  public:
    virtual ~ILinkView() = default;
    virtual void SetLinkCaption(const std::string& caption) = 0;
    virtual void SetApplicationTitle(const std::string& title) = 0;
};

}  // namespace kelvo
