// A client's side of the live port's lines (docs/PROTOCOL.md, "the live port") over plain TCP:
// connect, send a line, read the server's lines as they come (answers, pushes, the link's state)
// and wait for the answer of one id while the pushes between pass by. Used by kelvo-panel --live
// and the tests. One object per connection; not shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/kelvo-panel/PanelClient.h"

namespace kelvo {

// One line from the server, split as every line of the live port is: its first word, then for
// every word but `link` and `bye` the id, then the rest as it came ("val 3 1234": Word "val",
// Id "3", Rest "1234"; "link CONNECTING...": Word "link", Id empty, Rest "CONNECTING...").
struct LiveLine {
    std::string Word;
    std::string Id;
    std::string Rest;

    // Any thread.
    static LiveLine Parse(std::string_view text);
};

class LiveClient {
  public:
    // Lines longer than this from the server are refused as a broken peer: the server sends at
    // most a status line, well under it, and must not make us hold whatever it sends.
    static constexpr std::size_t kMaxLine = 1024 * 1024;
    // Answers kept for ids not waited for yet; beyond that the oldest go (a server that answers
    // ids never asked must not make us hold them all).
    static constexpr std::size_t kMaxKept = 256;

    // Connects to host:port. Raises PanelClientError.
    LiveClient(const std::string& host, std::uint16_t port);
    ~LiveClient();
    LiveClient(const LiveClient&) = delete;
    LiveClient& operator=(const LiveClient&) = delete;

    // Sends `line` and its LF. Raises PanelClientError when the connection broke.
    void SendLine(std::string_view line);

    // The next line without its line end, or nothing when none completes within `timeout` (or a
    // signal interrupted the wait: the caller looks at its stop flag and waits again). Raises
    // PanelClientError when the server closes or resets the connection; the last `bye` line
    // before that, if any, is in ByeReason().
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

    // Reads lines until the answer for `id` comes (`val`, `ok`, `err`, `status` or `hello` with
    // that id) and returns it. The server answers as the answers are ready, not in the order
    // asked (a refusal comes before a value still being read), so answers for other ids are kept
    // for their own WaitAnswer; every other line goes to `other` on the way. Nothing when no
    // answer comes within `timeout`. Raises PanelClientError as ReadLine does.
    std::optional<LiveLine> WaitAnswer(std::string_view id, std::chrono::milliseconds timeout,
                                       const std::function<void(const LiveLine&)>& other = {});

    // The reason of the server's `bye` line, empty when none came.
    const std::string& ByeReason() const { return byeReason_; }
    // The last link state the server pushed, empty before its first line.
    const std::string& LinkState() const { return linkState_; }

  private:
    void Note(const std::string& line);

    int fd_ = -1;
    std::string pending_;        // bytes received after the last complete line
    std::deque<LiveLine> kept_;  // answers that came before their WaitAnswer
    std::string byeReason_;
    std::string linkState_;
};

}  // namespace kelvo
