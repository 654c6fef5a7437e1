// Why a panel got nothing: per panel connection, the requests it sent, the replies it was sent,
// and the requests left without a reply by reason, with the last few of those requests' texts.
// The panel protocol answers nothing for every failure, so these are the only way for a panel's
// author to learn whether a request was malformed, came while the link was down, or had its
// exchange fail. Shown through the live port's status.
//
// A connection's figures are made at its connect and go with its disconnect: what is kept is
// bounded by the connections there are, never by the requests. Counting a request costs one short
// lock of its kind's mutex and no allocation (a request's text goes into room the connection got
// at its connect); only an unanswered request's reason may allocate.
//
// Threads: Opened on the kind's server thread; Closed, Unanswered and Submitted on the kind's
// connection thread (inside its events); Answered on whichever thread exchanged; Snapshot on any
// thread. Each kind has a mutex of its own, so kinds never wait for each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "settings/PanelCatalogue.h"

namespace kelvo {

// Why a request got no reply.
enum class TUnansweredReason : std::uint8_t {
    Malformed,       // the text is no request, or its type code gets no reply
    LinkDown,        // the link to the simulator was not open
    ExchangeFailed,  // its exchange with the simulator did not succeed
};

struct TUnansweredRequest {
    // The request's first kPanelTextBytes bytes; bytes outside printable ASCII, and the
    // backslash, as \xNN (so a text is never mistaken for another).
    std::string Text;
    std::string Reason;  // "size 8 does not fit type code 1", "link down", ...
};

// One panel connection's figures, as Snapshot gives them.
struct TPanelConnectionFigures {
    TPanelKind Kind = pkEngine;
    std::int32_t ClientId = 0;
    std::string Address;
    std::uint64_t Requests = 0;  // every receive of the connection, each one request text
    std::uint64_t Replies = 0;   // replies handed to the connection
    std::uint64_t Malformed = 0;
    std::uint64_t LinkDown = 0;
    std::uint64_t ExchangeFailed = 0;
    std::vector<TUnansweredRequest> Recent;  // the last kRecentUnanswered, oldest first
};

// Unanswered requests kept per connection, and the bytes of a request's text kept.
inline constexpr std::size_t kRecentUnanswered = 8;
inline constexpr std::size_t kPanelTextBytes = 64;

class TPanelCounters {
  public:
    // Owning thread (the panel services' construction and destruction), with no event running.
    TPanelCounters();
    ~TPanelCounters();
    TPanelCounters(const TPanelCounters&) = delete;
    TPanelCounters& operator=(const TPanelCounters&) = delete;

    // The kind's server thread, in the connect event: the connection that `clientId` names from
    // now on. Replaces whatever the client id had (a disconnect that was never raised). Raises
    // nothing: without memory the connection is just not counted.
    void Opened(TPanelKind kind, std::int32_t clientId, const std::string& address);
    // The kind's connection thread, in the disconnect event: its figures go.
    void Closed(TPanelKind kind, std::int32_t clientId);

    // The kind's connection thread, in the data event: a request that gets no reply; an empty
    // `reason` says just the kind of reason ("malformed", "link down", "exchange failed"). None of
    // the counting operations below allocates, except for an unanswered request's reason text,
    // and none raises.
    void Unanswered(TPanelKind kind, std::int32_t clientId, std::string_view text,
                    TUnansweredReason why, std::string_view reason);
    // The kind's connection thread, in the data event, before the request goes to the scheduler:
    // a request of connection `connection` (its serial number) that will have an outcome. Returns
    // the ticket that Answered takes with it (0: the connection is not counted).
    std::uint64_t Submitted(TPanelKind kind, std::int32_t clientId, std::uint64_t connection,
                            std::string_view text);
    // The thread that exchanged: the outcome of the submitted request `ticket`. `replied` when a
    // reply is handed to the connection, else its exchange failed. An outcome of a connection
    // that has gone (its client id may name a later one by now) changes nothing.
    void Answered(TPanelKind kind, std::int32_t clientId, std::uint64_t connection,
                  std::uint64_t ticket, bool replied);
    // The reply that Answered counted could not be handed over after all (the connection closed
    // meanwhile). Any thread.
    void ReplyLost(TPanelKind kind, std::int32_t clientId, std::uint64_t connection);

    // Any thread: a snapshot of at most `most` connections, in kind order and client-id order
    // within a kind; `total` (when given) gets how many there are.
    std::vector<TPanelConnectionFigures> Snapshot(std::size_t most, std::size_t* total = nullptr);

  private:
    struct TText {
        std::array<char, kPanelTextBytes> Bytes{};
        std::uint8_t Length = 0;
        void Assign(std::string_view text);
    };
    struct TConnection;
    struct TKind {
        std::mutex Mutex;
        // Guarded by Mutex: by client id; empty slots for ids without a connection. As long as
        // the highest client id in use (the server gives the lowest free one).
        std::vector<std::unique_ptr<TConnection>> ByClient;
    };
    // The client id's connection, or nullptr. Its kind's mutex held.
    static TConnection* Find(TKind& kind, std::int32_t clientId);
    static void Note(TConnection& connection, const TText& text, TUnansweredReason why,
                     std::string_view reason);

    std::array<TKind, kPanelKindCount> kinds_;
};

}  // namespace kelvo
