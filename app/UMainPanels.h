// The nine panel services of the main window: per kind one decoder and one TCP server, the request
// handler that turns a panel's text request into a simulator read and a text reply, and the rules
// of the client list. One routine over the panel catalogue serves every kind.
//
// Threads: everything here runs on the main thread; the servers' connection threads hand their
// events over and wait until the handler has returned.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/PanelRequest.h"
#include "settings/PanelCatalogue.h"

namespace kelvo {

class TZnDataExchange;
class TZnTcpServer;
class TLinkKeeper;

// The client list as the panel services see it: rows of three texts (address, panel type, tag),
// appended at the end, found again by their third text.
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

// Reads a kind's port text from the settings (empty when the kind is not enabled).
using TGetPanelPort = std::function<std::string(std::uint32_t kind)>;
// Takes the network library's texts (failures while serving panels), one line each.
using TNetworkLog = std::function<void(const std::string& line)>;

class TPanelServices {
  public:
    TPanelServices(IClientListView& clients, TLinkKeeper& link, TGetPanelPort getPanelPort);
    // Frees the nine servers in kind order, then the nine decoders. While a server ends, events
    // that its threads queued still run and find every decoder, every server still in place and
    // the client list.
    ~TPanelServices();

    TPanelServices(const TPanelServices&) = delete;
    TPanelServices& operator=(const TPanelServices&) = delete;

    // For each kind in catalogue order: decoder, server, port, events, and Start when the kind's
    // trimmed port text is not empty. An error (a port text that is no port, a port that cannot be
    // listened on) ends the set-up at that kind and is raised: that kind keeps its decoder and its
    // idle server, the kinds after it get neither.
    void SetUp();
    // Where the servers' log texts go, each led by its kind's section name; set before SetUp.
    // Without it they are dropped.
    void SetNetworkLog(TNetworkLog log) { networkLog_ = std::move(log); }

    // The event handlers, bound to each kind's server. A request is not answered inside its
    // handler: its read joins the batch of every request that waits at the same moment, and one
    // exchange serves the batch once the main thread has run the events queued before it (see
    // ServeBatch). Replies go out in the order the requests came.
    void PanelClientData(TPanelKind kind, const std::uint8_t* buffer, std::int32_t length,
                         std::int32_t clientId);
    void PanelClientConnect(TPanelKind kind, std::int32_t clientId);
    void PanelClientDisconnect(TPanelKind kind, std::int32_t clientId);

    // The kind's server, or nullptr when the set-up never reached the kind.
    TZnTcpServer* Server(TPanelKind kind) const { return servers_[kind].get(); }
    TZnDataExchange* Decoder(TPanelKind kind) const { return decoders_[kind].get(); }

    // Runs the batch's exchange and sends its replies. Posted to the main thread behind the
    // requests that wait when the first request of a batch arrives; runs at once when the
    // block is full.
    void ServeBatch();

  private:
    // One answered request waiting for its batch's exchange. The value is the read's
    // destination, so an entry never moves while it waits.
    struct TWaitingReply {
        TPanelKind kind;
        std::int32_t clientId;
        int code;
        bool gone = false;  // its connection closed meanwhile: no reply
        std::uint8_t value[kPanelValueBytes] = {};
    };
    // Queues the reply and its read into the batch; false when the read does not fit the block.
    bool JoinBatch(TPanelKind kind, std::int32_t clientId, int code, bool reads,
                   std::uint32_t offset, std::uint32_t size);

    IClientListView& clients_;
    TLinkKeeper& link_;
    TGetPanelPort getPanelPort_;
    TNetworkLog networkLog_;
    std::array<std::unique_ptr<TZnDataExchange>, kPanelKindCount> decoders_;
    std::array<std::unique_ptr<TZnTcpServer>, kPanelKindCount> servers_;

    std::deque<TWaitingReply> batch_;
    bool batchPosted_ = false;
    // The batch whose replies are being sent, so a disconnect raised by a failed send marks it.
    std::deque<TWaitingReply>* serving_ = nullptr;
    bool closing_ = false;  // the servers are being freed: requests get no reply
    // Cleared by the destructor: a batch posted to the main thread finds the services gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvo
