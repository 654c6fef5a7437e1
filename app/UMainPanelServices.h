// The nine panel services: per kind one decoder and one TCP server, the request handler that
// turns a panel's text request into a job for the link's scheduler and its outcome into a text
// reply, and the rules of the client list. One routine over the panel catalogue serves every kind.
//
// Threads: requests are served off the window (main) thread. The connection thread that reads a
// request hands it to the scheduler (app/LinkScheduler.h) and, once it has read every socket its
// wait found readable, lets the scheduler exchange what waits, on that very thread when the link
// is free. Replies leave from the connection thread of their connection, in request order. Connects
// come from the server threads, disconnects from the connection threads; neither waits: their rows
// reach the main thread through TRowChanges, in one go however many came. Each connection's figures
// (app/PanelCounters.h) and the link's (app/LinkStats.h) are counted on the way, without changing
// a reply or its order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/LinkScheduler.h"
#include "app/LinkStats.h"
#include "app/PanelCounters.h"
#include "app/PanelRequest.h"
#include "app/RowChanges.h"
#include "settings/PanelCatalogue.h"

namespace kelvo {

class TZnDataExchange;
class TZnTcpServer;
class TLinkKeeper;

// Reads a kind's port text from the settings (empty when the kind is not enabled). Main thread.
using TGetPanelPort = std::function<std::string(std::uint32_t kind)>;
// Takes the network library's texts (failures while serving panels), one line each. Main thread.
using TNetworkLog = std::function<void(const std::string& line)>;

class TPanelServices final : private ILinkClient {
  public:
    // Main thread.
    TPanelServices(IClientListView& clients, TLinkKeeper& link, TGetPanelPort getPanelPort);
    // Main thread. Frees the nine servers in kind order, then the nine decoders. Requests still
    // waiting get no reply; an exchange in flight is waited for (the keeper's Stop, called
    // before, makes one that hangs give up). Rows posted meanwhile find the list no more.
    ~TPanelServices() override;

    TPanelServices(const TPanelServices&) = delete;
    TPanelServices& operator=(const TPanelServices&) = delete;

    // Main thread. For each kind in catalogue order: decoder, server, port, listening address,
    // events, and Start when the kind's trimmed port text is not empty. An error (a port text
    // that is no port, a port that cannot be listened on) ends the set-up at that kind and is
    // raised: that kind keeps its decoder and its idle server, the kinds after it get neither.
    void SetUp();
    // Where the servers' log texts go, each led by its kind's section name; set before SetUp.
    // Without it they are dropped. Main thread.
    void SetNetworkLog(TNetworkLog log);
    // The one address of this machine every kind's port listens on; empty (the default) for
    // every address. An address that is not one of the machine's interfaces makes SetUp raise at
    // the first kind that starts. Set before SetUp. Main thread.
    void SetListenAddress(std::string address) { listenAddress_ = std::move(address); }
    // Where the client list's trace lines go ("row added: ", "row removed: "), one per change once
    // the list shows it; set before SetUp. Main thread.
    void SetRowTrace(std::function<void(const std::string& line)> trace);

    // The event handlers, bound to each kind's server; none waits for the main thread.
    // The kind's connection thread.
    void PanelClientData(TPanelKind kind, const std::uint8_t* buffer, std::int32_t length,
                         std::int32_t clientId);
    // The kind's connection thread, after the data events of every socket its wait found readable.
    void PanelReadsDone();
    // The kind's server thread.
    void PanelClientConnect(TPanelKind kind, std::int32_t clientId);
    // The kind's connection thread.
    void PanelClientDisconnect(TPanelKind kind, std::int32_t clientId);

    // Main thread: the client list's rules for one change, applied at once. A new row goes at the
    // end; a disconnect removes the topmost row of its row kind (a TPanelKind or kLiveRowKind).
    // (The connect and disconnect events go through TRowChanges, which keeps the same rules.)
    void AddRow(std::size_t rowKind, const std::string& address);
    void RemoveRow(std::size_t rowKind);
    // The client list's changes on their way to the window, for the other servers whose clients
    // are listed (the live port: kLiveRowKind). Any thread (its own methods say where).
    TRowChanges& Rows() { return rows_; }

    // The link's figures: every exchange of the scheduler, whichever client its jobs came from.
    // Any thread; a snapshot.
    TLinkFigures LinkFigures() { return linkStats_.Snapshot(); }
    // The figures of at most `most` panel connections, in kind order and client-id order within a
    // kind; `total` (when given) gets how many connections there are. Any thread; a snapshot.
    std::vector<TPanelConnectionFigures> ConnectionFigures(std::size_t most,
                                                           std::size_t* total = nullptr) {
        return counters_.Snapshot(most, total);
    }

    // Requests waiting for the link now. Any thread; a snapshot (tests wait on it to know that
    // requests ride one exchange).
    std::size_t WaitingRequests();
    // The scheduler every request goes through. Any thread (its own methods say where).
    TLinkScheduler& Scheduler() { return scheduler_; }

    // The kind's server, or nullptr when the set-up never reached the kind. Main thread; the
    // handlers above read their own kind's slot, which stays put until the destructor.
    TZnTcpServer* Server(TPanelKind kind) const { return servers_[kind].get(); }
    // The kind's decoder, or nullptr as Server. Main thread.
    TZnDataExchange* Decoder(TPanelKind kind) const { return decoders_[kind].get(); }

  private:
    // ILinkClient: the reply of a request whose exchange has been carried out (on the thread that
    // exchanged), and the hold of a connection that has too many requests waiting.
    void JobDone(const TLinkJob& job, bool exchanged) override;
    void HoldSource(const TLinkJob& job, bool hold) noexcept override;

    IClientListView& clients_;
    TLinkKeeper& link_;
    TGetPanelPort getPanelPort_;
    TNetworkLog networkLog_;
    std::string listenAddress_;
    TRowChanges rows_;
    TPanelCounters counters_;
    TLinkStats linkStats_;  // before the scheduler, whose exchanges it records
    TLinkScheduler scheduler_;
    std::array<std::unique_ptr<TZnDataExchange>, kPanelKindCount> decoders_;
    std::array<std::unique_ptr<TZnTcpServer>, kPanelKindCount> servers_;

    // Cleared by the destructor: texts posted to the main thread find the services gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvo
