#include "app/UMainPanelServices.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>

#include "app/PanelRequest.h"
#include "app/UMainLinkKeeper.h"
#include "net/ZnDataExchange.h"
#include "net/ZnTcpIpcUdpServer.h"
#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"
#include "simlink/FPCuser.h"

namespace kelvo {

namespace {

// A job's source: the kind in the top bits, the connection's serial number (unique per connection
// thread, counted from 1) below.
constexpr int kKindShift = 56;
std::uint64_t SourceOf(TPanelKind kind, std::uint64_t connection) {
    return static_cast<std::uint64_t>(kind) << kKindShift |
           (connection & ((std::uint64_t{1} << kKindShift) - 1));
}

// "type code 9 gets no reply", made without allocating: counting must never raise where the
// request path raised nothing before.
struct NoReplyReason {
    explicit NoReplyReason(int code) {
        Length = std::snprintf(Text.data(), Text.size(), "type code %d gets no reply", code);
    }
    std::string_view View() const {
        return {Text.data(), Length > 0 ? static_cast<std::size_t>(Length) : 0};
    }
    std::array<char, 40> Text{};
    int Length = 0;
};

}  // namespace

TPanelServices::TPanelServices(IClientListView& clients, TLinkKeeper& link,
                               TGetPanelPort getPanelPort)
    : clients_(clients),
      link_(link),
      getPanelPort_(std::move(getPanelPort)),
      rows_(clients),
      scheduler_(
          [this](std::span<const TLinkRecord> records) {
              // Every exchange is timed here, whoever's jobs it carries (panels, the live port).
              const auto started = std::chrono::steady_clock::now();
              TLinkOutcome outcome;
              try {
                  outcome = SimLink().Exchange(records, [this] { return link_.Stopping(); });
              } catch (...) {
                  linkStats_.Record(std::chrono::steady_clock::now() - started, false);
                  throw;
              }
              linkStats_.Record(std::chrono::steady_clock::now() - started, outcome.Exchanged);
              return outcome;
          },
          [this](const std::string& line) {
              // A batch's failure, on the thread that met it: shown as the servers' texts are.
              if (networkLog_) {
                  PostToMainThread([this, alive = alive_, line] {
                      if (*alive && networkLog_) {
                          networkLog_("LINK: " + line);
                      }
                  });
              }
          }) {
    assert(IsMainThread());
}

void TPanelServices::SetNetworkLog(TNetworkLog log) {
    assert(IsMainThread());
    networkLog_ = std::move(log);
}

void TPanelServices::SetRowTrace(std::function<void(const std::string&)> trace) {
    assert(IsMainThread());
    rows_.SetTrace(std::move(trace));
}

TPanelServices::~TPanelServices() {
    assert(IsMainThread());
    // Requests still waiting get no reply; a batch in flight ends first (its exchange gives up once
    // the link keeper has stopped).
    scheduler_.Close();
    // Every server's threads end before any server goes: a thread that serves a batch sends to
    // the connections of other kinds too. A thread in an exchange that hangs gives up after its
    // current try once the link keeper has been stopped.
    for (auto& server : servers_) {
        if (server) {
            server->StopThreads();
        }
    }
    // Each server is destroyed while its slot still points at it: a handler of that server that
    // runs during its shut-down finds it in place. unique_ptr::reset would clear the slot first.
    for (auto& server : servers_) {
        if (TZnTcpServer* s = server.get()) {
            std::default_delete<TZnTcpServer>()(s);
            (void)server.release();
        }
    }
    for (auto& decoder : decoders_) {
        decoder.reset();
    }
    *alive_ = false;
}

void TPanelServices::SetUp() {
    assert(IsMainThread());
    scheduler_.Start();
    for (const auto& row : PanelCatalogue) {
        const TPanelKind kind = row.Kind;
        decoders_[kind] = std::make_unique<TZnDataExchange>();
        servers_[kind] = std::make_unique<TZnTcpServer>();
        TZnTcpServer& server = *servers_[kind];
        server.SetPort(getPanelPort_(kind));
        server.InterfaceAddress = listenAddress_;
        server.OnClientData = [this, kind](const std::uint8_t* buffer, std::int32_t length,
                                           std::int32_t clientId) {
            PanelClientData(kind, buffer, length, clientId);
        };
        server.OnReadsDone = [this] { PanelReadsDone(); };
        server.OnClientConnect = [this, kind](std::int32_t clientId) {
            PanelClientConnect(kind, clientId);
        };
        server.OnClientDisconnect = [this, kind](std::int32_t clientId) {
            PanelClientDisconnect(kind, clientId);
        };
        if (networkLog_) {
            server.OnLog = [this, section = std::string(row.Section)](const std::string& text) {
                networkLog_(section + ": " + text);
            };
        }
        if (!Trim(getPanelPort_(kind)).empty()) {
            server.Start();
        }
    }
}

void TPanelServices::PanelClientData(TPanelKind kind, const std::uint8_t* buffer,
                                     std::int32_t length, std::int32_t clientId) {
    std::string text;
    decoders_[kind]->ReadString(buffer, length, text);
    if (!SimConnected) {
        counters_.Unanswered(kind, clientId, text, TUnansweredReason::LinkDown, {});
        return;
    }

    TPanelRequest request;
    try {
        request = DecodePanelRequest(text, kind);
    } catch (const Exception& error) {
        // Still raised, as ever: the servers' log reports it.
        counters_.Unanswered(kind, clientId, text, TUnansweredReason::Malformed, error.Message());
        throw;
    }
    if (!request.Replies()) {
        counters_.Unanswered(kind, clientId, text, TUnansweredReason::Malformed,
                             NoReplyReason(request.Code).View());
        return;
    }
    TLinkJob job;
    job.Channel = kind;
    job.ClientId = clientId;
    job.Connection = servers_[kind]->ConnectionSerial(clientId);
    job.Source = SourceOf(kind, job.Connection);
    job.Code = request.Code;
    // Counted before it is submitted: its outcome may come on another thread at once.
    job.Ticket = counters_.Submitted(kind, clientId, job.Connection, text);
    if (request.Reads()) {
        // Requests without a read wait too, in their place, so replies keep the request order.
        job.Access = TLinkAccess::Read;
        job.Offset = request.Offset;
        job.Size = request.Size;
    }
    scheduler_.Submit(*this, job);
}

void TPanelServices::PanelReadsDone() {
    scheduler_.Flush();
}

void TPanelServices::JobDone(const TLinkJob& job, bool exchanged) {
    // A failed exchange answers none of its reads; a request without a read gets what it gets
    // alone, the zero value.
    const auto kind = static_cast<TPanelKind>(job.Channel);
    if (!exchanged && job.Access != TLinkAccess::None) {
        counters_.Answered(kind, job.ClientId, job.Connection, job.Ticket, false);
        return;
    }
    // Counted before it is sent, so that whoever has the reply finds it counted.
    counters_.Answered(kind, job.ClientId, job.Connection, job.Ticket, true);
    bool sent = false;
    try {
        sent = servers_[kind]->SendTextTo(FormatPanelValue(job.Code, kind, job.Value), job.ClientId,
                                          job.Connection);
    } catch (const Exception&) {
        // The connection closed before its reply: nothing to send it to.
    }
    if (!sent) {
        counters_.ReplyLost(kind, job.ClientId, job.Connection);
    }
}

void TPanelServices::HoldSource(const TLinkJob& job, bool hold) noexcept {
    try {
        servers_[job.Channel]->HoldReading(job.ClientId, job.Connection, hold);
    } catch (...) {
        // The server is going: nothing is read any more either way.
    }
}

std::size_t TPanelServices::WaitingRequests() {
    return scheduler_.Waiting();
}

void TPanelServices::PanelClientConnect(TPanelKind kind, std::int32_t clientId) {
    // A panel that has already reset has no address left to read; it still gets its row, since
    // its disconnect will take one of its kind away.
    std::string address;
    try {
        address = servers_[kind]->GetClientAddress(clientId);
    } catch (const Exception&) {
    }
    counters_.Opened(kind, clientId, address);
    rows_.Added(kind, address);
}

void TPanelServices::PanelClientDisconnect(TPanelKind kind, std::int32_t clientId) {
    // What the connection still has waiting is dropped; replies on their way to it are dropped by
    // its connection number.
    const std::uint64_t connection = servers_[kind]->ClosedConnectionSerial();
    if (connection != 0) {
        scheduler_.Forget(SourceOf(kind, connection));
    }
    counters_.Closed(kind, clientId);
    rows_.Removed(kind);
}

void TPanelServices::AddRow(std::size_t rowKind, const std::string& address) {
    assert(IsMainThread());
    clients_.AppendRow(address, std::string(RowCaption(rowKind)), std::string(RowTag(rowKind)));
}

void TPanelServices::RemoveRow(std::size_t rowKind) {
    assert(IsMainThread());
    const std::string_view tag = RowTag(rowKind);
    for (int row = 0; row < clients_.RowCount(); ++row) {
        if (Trim(clients_.RowTag(row)) == tag) {
            clients_.DeleteRow(row);
            return;
        }
    }
}

}  // namespace kelvo
