// The simulator's side of a window: hosts a window of a class in the runtime directory and
// answers the messages sent to it, one at a time, on a thread of its own.
//
// Only one live host per class and runtime directory: a second one is refused. What a host that
// died left behind (socket, lock file) is taken over by the next one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ipc/WinIpc.h"

namespace kelvo {

class WindowHost {
  public:
    // Runs on the host's thread for every message; no value means "never answer this one".
    using Handler =
        std::function<std::optional<LRESULT>(UINT message, WPARAM wParam, LPARAM lParam)>;

    // The window can be found as soon as the constructor returns. Raises kelvo::Exception when
    // the runtime directory is unsafe, a live host of the class exists, or the socket fails.
    WindowHost(std::string className, Handler handler);
    ~WindowHost();  // stops the thread, drops every connection, removes socket and lock file

    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    const std::string& ClassName() const;
    const std::string& Directory() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo
