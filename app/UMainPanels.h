// The nine panel services: per kind one decoder and one TCP server, the request handler that
// turns a panel's text request into a simulator read and a text reply, and the rules of the
// client list. One routine over the panel catalogue serves every kind.
//
// Threads: requests are served off the window (main) thread. A request takes the link when it is
// free and is exchanged at once on the connection thread that read it, so a lone panel costs no
// hand-over; requests that arrive while an exchange is in flight wait together (their threads go
// on reading) and ride the next exchange, which the batch thread of these services carries out,
// batch after batch until nothing waits. Replies leave from the connection thread of their
// connection, in request order. Connects
// come from the server threads, disconnects from the connection threads; neither waits: their rows
// are posted to the main thread in the order they happened.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/PanelRequest.h"
#include "settings/PanelCatalogue.h"

namespace kelvo {

class TZnDataExchange;
class TZnTcpServer;
class TLinkKeeper;

// The client list as the panel services see it: rows of three texts (address, panel type, tag),
// appended at the end, found again by their third text. Main thread only.
class IClientListView {
  public:
    virtual ~IClientListView() = default;
    virtual int RowCount() const = 0;
    virtual void AppendRow(const std::string& address, const std::string& panelType,
                           const std::string& tag) = 0;
    // The row's third column (the kind's tag).
    virtual std::string RowTag(int row) const = 0;
    virtual void DeleteRow(int row) = 0;
};

// Reads a kind's port text from the settings (empty when the kind is not enabled). Main thread.
using TGetPanelPort = std::function<std::string(std::uint32_t kind)>;
// Takes the network library's texts (failures while serving panels), one line each. Main thread.
using TNetworkLog = std::function<void(const std::string& line)>;

class TPanelServices {
  public:
    // Main thread.
    TPanelServices(IClientListView& clients, TLinkKeeper& link, TGetPanelPort getPanelPort);
    // Main thread. Frees the nine servers in kind order, then the nine decoders. Requests still
    // waiting get no reply; an exchange in flight is waited for (the keeper's Stop, called
    // before, makes one that hangs give up). Rows posted meanwhile find the list no more.
    ~TPanelServices();

    TPanelServices(const TPanelServices&) = delete;
    TPanelServices& operator=(const TPanelServices&) = delete;

    // Main thread. For each kind in catalogue order: decoder, server, port, events, and Start
    // when the kind's trimmed port text is not empty. An error (a port text that is no port, a
    // port that cannot be listened on) ends the set-up at that kind and is raised: that kind
    // keeps its decoder and its idle server, the kinds after it get neither.
    void SetUp();
    // Where the servers' log texts go, each led by its kind's section name; set before SetUp.
    // Without it they are dropped. Main thread.
    void SetNetworkLog(TNetworkLog log);

    // The event handlers, bound to each kind's server; none waits for the main thread.
    // The kind's connection thread (the main thread where a server's events run there).
    void PanelClientData(TPanelKind kind, const std::uint8_t* buffer, std::int32_t length,
                         std::int32_t clientId);
    // The kind's server thread (the main thread where a server's events run there).
    void PanelClientConnect(TPanelKind kind, std::int32_t clientId);
    // The kind's connection thread (the main thread where a server's events run there).
    void PanelClientDisconnect(TPanelKind kind, std::int32_t clientId);

    // Main thread: the client list's rules, as the posted connect and disconnect events apply
    // them. A new row goes at the end; a disconnect removes the topmost row of its kind.
    void AddRow(TPanelKind kind, const std::string& address);
    void RemoveRow(TPanelKind kind);

    // Requests waiting for the link now. Any thread; a snapshot (tests wait on it to know that
    // requests ride one exchange).
    std::size_t WaitingRequests();

    // The kind's server, or nullptr when the set-up never reached the kind. Main thread; the
    // handlers above read their own kind's slot, which stays put until the destructor.
    TZnTcpServer* Server(TPanelKind kind) const { return servers_[kind].get(); }
    // The kind's decoder, or nullptr as Server. Main thread.
    TZnDataExchange* Decoder(TPanelKind kind) const { return decoders_[kind].get(); }

  private:
    // One request waiting for an exchange. Its reply goes to the connection it came from, or
    // nowhere when that has closed meanwhile.
    struct TWaitingRequest {
        TPanelKind kind;
        std::int32_t clientId;
        std::uint64_t connection;
        TPanelRequest request;
        std::uint8_t value[kPanelValueBytes] = {};
    };
    // The batch thread: whenever a connection thread hands the link over with requests
    // waiting, serves them, batch after batch, then lets the link go.
    void RunBatches();
    // Exchanges as much of `batch` as one block holds, from `first` on, and sends the replies of
    // those requests. Returns the index of the first request that did not fit. LinkLock held.
    std::size_t ExchangePart(std::vector<TWaitingRequest>& batch, std::size_t first);
    void Reply(const TWaitingRequest& waiting);
    // Posts a change of the client list to the main thread.
    void PostToList(std::function<void()> change);

    IClientListView& clients_;
    TLinkKeeper& link_;
    TGetPanelPort getPanelPort_;
    TNetworkLog networkLog_;
    std::array<std::unique_ptr<TZnDataExchange>, kPanelKindCount> decoders_;
    std::array<std::unique_ptr<TZnTcpServer>, kPanelKindCount> servers_;

    // Guards the fields below it.
    std::mutex batchMutex_;
    std::condition_variable batchRoom_;
    // A thread serves requests with the link (one at a time): the others queue theirs.
    bool exchanging_ = false;
    std::vector<TWaitingRequest> waiting_;
    bool closing_ = false;  // the servers are being freed: requests get no reply
    // The batch thread has the link and requests to serve.
    bool batchDuty_ = false;
    std::condition_variable batchWork_;
    // After a slow exchange, while the batch thread waits for the panels it has just answered;
    // each request that comes meanwhile wakes it.
    bool lingering_ = false;
    std::condition_variable batchJoin_;
    std::thread batchThread_;

    // Cleared by the destructor: rows posted to the main thread find the services gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvo
