#include "app/PanelCounters.h"

#include <algorithm>
#include <cstring>

#include "app/LinkScheduler.h"

namespace kelvo {

namespace {

// A connection has at most the scheduler's bound of requests waiting or in flight (it is not read
// while it has them all), so a ring of that many keeps the text of every request whose outcome
// may still come.
constexpr std::size_t kInFlightTexts = TLinkScheduler::kSourceBound;

constexpr std::string_view kMalformedReason = "malformed";
constexpr std::string_view kLinkDownReason = "link down";
constexpr std::string_view kExchangeFailedReason = "exchange failed";

std::string Printable(const char* bytes, std::size_t length) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

}  // namespace

void TPanelCounters::TText::Assign(std::string_view text) {
    Length = static_cast<std::uint8_t>(std::min(text.size(), kPanelTextBytes));
    std::memcpy(Bytes.data(), text.data(), Length);
}

struct TPanelCounters::TConnection {
    struct TRecent {
        TText Text;
        std::string Reason;
    };
    struct TInFlight {
        std::uint64_t Ticket = 0;
        TText Text;
    };

    std::string Address;
    // The connection's serial number, known from its first request to the scheduler on (0 before):
    // outcomes that come for an earlier connection of the client id are told apart by it.
    std::uint64_t Serial = 0;
    std::uint64_t Requests = 0;
    std::uint64_t Replies = 0;
    std::uint64_t Malformed = 0;
    std::uint64_t LinkDown = 0;
    std::uint64_t ExchangeFailed = 0;
    std::array<TRecent, kRecentUnanswered> Recent;  // a ring: Noted in all, the latest before it
    std::uint64_t Noted = 0;
    std::array<TInFlight, kInFlightTexts> InFlight;  // a ring by ticket
    std::uint64_t LastTicket = 0;
};

TPanelCounters::TPanelCounters() = default;
TPanelCounters::~TPanelCounters() = default;

TPanelCounters::TConnection* TPanelCounters::Find(TKind& kind, std::int32_t clientId) {
    if (clientId < 0 || static_cast<std::size_t>(clientId) >= kind.ByClient.size()) {
        return nullptr;
    }
    return kind.ByClient[static_cast<std::size_t>(clientId)].get();
}

void TPanelCounters::Note(TConnection& connection, const TText& text, TUnansweredReason why,
                          std::string_view reason) {
    switch (why) {
        case TUnansweredReason::Malformed:
            ++connection.Malformed;
            break;
        case TUnansweredReason::LinkDown:
            ++connection.LinkDown;
            break;
        case TUnansweredReason::ExchangeFailed:
            ++connection.ExchangeFailed;
            break;
    }
    TConnection::TRecent& recent = connection.Recent[connection.Noted % kRecentUnanswered];
    recent.Text = text;
    if (reason.empty()) {
        reason = why == TUnansweredReason::Malformed  ? kMalformedReason
                 : why == TUnansweredReason::LinkDown ? kLinkDownReason
                                                      : kExchangeFailedReason;
    }
    try {
        recent.Reason.assign(reason);
    } catch (...) {
        // No memory for the reason: the count and the text are still right.
        recent.Reason.clear();
    }
    ++connection.Noted;
}

void TPanelCounters::Opened(TPanelKind kind, std::int32_t clientId, const std::string& address) {
    if (clientId < 0) {
        return;
    }
    try {
        auto made = std::make_unique<TConnection>();
        made->Address = address;
        TKind& k = kinds_[kind];
        std::lock_guard lock(k.Mutex);
        const auto slot = static_cast<std::size_t>(clientId);
        if (slot >= k.ByClient.size()) {
            k.ByClient.resize(slot + 1);
        }
        k.ByClient[slot] = std::move(made);
    } catch (...) {
        // No memory for the figures: the connection is served as ever, just not counted (its
        // row must still be added, so nothing may raise into the connect event).
    }
}

void TPanelCounters::Closed(TPanelKind kind, std::int32_t clientId) {
    std::unique_ptr<TConnection> gone;  // freed after the lock
    TKind& k = kinds_[kind];
    std::lock_guard lock(k.Mutex);
    if (clientId < 0 || static_cast<std::size_t>(clientId) >= k.ByClient.size()) {
        return;
    }
    gone = std::move(k.ByClient[static_cast<std::size_t>(clientId)]);
    while (!k.ByClient.empty() && !k.ByClient.back()) {
        k.ByClient.pop_back();
    }
}

void TPanelCounters::Unanswered(TPanelKind kind, std::int32_t clientId, std::string_view text,
                                TUnansweredReason why, std::string_view reason) {
    TText kept;
    kept.Assign(text);
    TKind& k = kinds_[kind];
    std::lock_guard lock(k.Mutex);
    if (TConnection* connection = Find(k, clientId)) {
        ++connection->Requests;
        Note(*connection, kept, why, reason);
    }
}

std::uint64_t TPanelCounters::Submitted(TPanelKind kind, std::int32_t clientId,
                                        std::uint64_t connection, std::string_view text) {
    TKind& k = kinds_[kind];
    std::lock_guard lock(k.Mutex);
    TConnection* c = Find(k, clientId);
    if (c == nullptr) {
        return 0;
    }
    c->Serial = connection;
    ++c->Requests;
    const std::uint64_t ticket = ++c->LastTicket;
    TConnection::TInFlight& slot = c->InFlight[ticket % kInFlightTexts];
    slot.Ticket = ticket;
    slot.Text.Assign(text);
    return ticket;
}

void TPanelCounters::Answered(TPanelKind kind, std::int32_t clientId, std::uint64_t connection,
                              std::uint64_t ticket, bool replied) {
    if (ticket == 0) {
        return;
    }
    TKind& k = kinds_[kind];
    std::lock_guard lock(k.Mutex);
    TConnection* c = Find(k, clientId);
    if (c == nullptr || c->Serial != connection) {
        return;
    }
    if (replied) {
        ++c->Replies;
        return;
    }
    const TConnection::TInFlight& slot = c->InFlight[ticket % kInFlightTexts];
    // Only more requests in flight than the scheduler lets a connection have could have taken the
    // slot: then the count is still right, the text unknown.
    TText text;
    if (slot.Ticket == ticket) {
        text = slot.Text;
    }
    Note(*c, text, TUnansweredReason::ExchangeFailed, {});
}

void TPanelCounters::ReplyLost(TPanelKind kind, std::int32_t clientId, std::uint64_t connection) {
    TKind& k = kinds_[kind];
    std::lock_guard lock(k.Mutex);
    TConnection* c = Find(k, clientId);
    if (c != nullptr && c->Serial == connection && c->Replies > 0) {
        --c->Replies;
    }
}

std::vector<TPanelConnectionFigures> TPanelCounters::Snapshot(std::size_t most,
                                                              std::size_t* total) {
    std::vector<TPanelConnectionFigures> shown;
    std::size_t count = 0;
    struct TRawRecent {
        TText Text;
        std::string Reason;
    };
    std::vector<TRawRecent> raw;
    for (std::size_t kind = 0; kind < kPanelKindCount; ++kind) {
        TKind& k = kinds_[kind];
        // One connection at a time under the kind's lock, and the texts made printable outside
        // it, so the kind's requests never wait for a whole snapshot.
        for (std::size_t id = 0;; ++id) {
            raw.clear();
            {
                std::lock_guard lock(k.Mutex);
                if (id >= k.ByClient.size()) {
                    break;
                }
                const TConnection* c = k.ByClient[id].get();
                if (c == nullptr) {
                    continue;
                }
                ++count;
                if (shown.size() >= most) {
                    continue;
                }
                TPanelConnectionFigures& f = shown.emplace_back();
                f.Kind = static_cast<TPanelKind>(kind);
                f.ClientId = static_cast<std::int32_t>(id);
                f.Address = c->Address;
                f.Requests = c->Requests;
                f.Replies = c->Replies;
                f.Malformed = c->Malformed;
                f.LinkDown = c->LinkDown;
                f.ExchangeFailed = c->ExchangeFailed;
                const std::uint64_t kept = std::min<std::uint64_t>(c->Noted, kRecentUnanswered);
                for (std::uint64_t n = c->Noted - kept; n < c->Noted; ++n) {
                    const TConnection::TRecent& r = c->Recent[n % kRecentUnanswered];
                    raw.push_back(TRawRecent{r.Text, r.Reason});
                }
            }
            for (TRawRecent& r : raw) {
                shown.back().Recent.push_back(TUnansweredRequest{
                    Printable(r.Text.Bytes.data(), r.Text.Length), std::move(r.Reason)});
            }
        }
    }
    if (total != nullptr) {
        *total = count;
    }
    return shown;
}

}  // namespace kelvo
