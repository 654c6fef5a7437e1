#include "app/UMainPanels.h"

#include "app/PanelRequest.h"
#include "app/UMainLink.h"
#include "net/ZnDataExchange.h"
#include "net/ZnTcpIpcUdpServer.h"
#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"
#include "simlink/FPCuser.h"

namespace kelvo {

TPanelServices::TPanelServices(IClientListView& clients, TLinkKeeper& link,
                               TGetPanelPort getPanelPort)
    : clients_(clients), link_(link), getPanelPort_(std::move(getPanelPort)) {}

TPanelServices::~TPanelServices() {
    // Reads still queued in the link point into the batch: serve it while every server stands,
    // and take no new request while the servers end.
    ServeBatch();
    closing_ = true;
    // Each server is destroyed while its slot still points at it: a handler of that server that
    // runs during its shut-down finds it in place. unique_ptr::reset would clear the slot first.
    for (auto& server : servers_) {
        if (TZnTcpServer* s = server.get()) {
            std::default_delete<TZnTcpServer>()(s);
            (void)server.release();
        }
    }
    for (auto& decoder : decoders_)
        decoder.reset();
    *alive_ = false;
}

void TPanelServices::SetUp() {
    for (const auto& row : PanelCatalogue) {
        const TPanelKind kind = row.Kind;
        decoders_[kind] = std::make_unique<TZnDataExchange>();
        servers_[kind] = std::make_unique<TZnTcpServer>();
        TZnTcpServer& server = *servers_[kind];
        server.SetPort(getPanelPort_(kind));
        server.OnClientData = [this, kind](const std::uint8_t* buffer, std::int32_t length,
                                           std::int32_t clientId) {
            PanelClientData(kind, buffer, length, clientId);
        };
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
        server.PostDataEvents = true;
        if (!Trim(getPanelPort_(kind)).empty())
            server.Start();
    }
}

void TPanelServices::PanelClientData(TPanelKind kind, const std::uint8_t* buffer,
                                     std::int32_t length, std::int32_t clientId) {
    std::string text;
    decoders_[kind]->ReadString(buffer, length, text);
    if (!SimConnected)
        return;

    const TPanelRequest request = DecodePanelRequest(text, kind);
    if (!request.Replies() || closing_)
        return;
    if (batch_.empty() && QueuedCalls() == 0 && servers_[kind]->InWaitedEvent()) {
        // A lone request, its connection thread waiting: served at once, as if alone, so one
        // panel on an idle server waits for no hand-over of its reply.
        std::uint8_t value[kPanelValueBytes] = {};
        if (request.Exchanges) {
            std::uint32_t resultCode = 0;
            LinkRead(request.Offset, request.Size, value, resultCode);
            if (!LinkProcess(resultCode)) {
                link_.ExchangeFailed(resultCode);
                return;
            }
        }
        servers_[kind]->SendText(FormatPanelValue(request.Code, kind, value), clientId);
        return;
    }
    if (!JoinBatch(kind, clientId, request.Code, request.Reads(), request.Offset, request.Size)) {
        // The block is full: serve what waits, then start the next batch with this request.
        ServeBatch();
        JoinBatch(kind, clientId, request.Code, request.Reads(), request.Offset, request.Size);
    }
}

bool TPanelServices::JoinBatch(TPanelKind kind, std::int32_t clientId, int code, bool reads,
                               std::uint32_t offset, std::uint32_t size) {
    TWaitingReply& reply = batch_.emplace_back();
    reply.kind = kind;
    reply.clientId = clientId;
    reply.code = code;
    std::uint32_t resultCode = 0;
    if (reads && !LinkRead(offset, size, reply.value, resultCode)) {
        batch_.pop_back();
        // Only a full block is worth another try; a closed link serves nothing.
        return resultCode != kLinkRecordDoesNotFit;
    }
    if (!batchPosted_) {
        // Behind every event queued so far: requests that already wait join this batch.
        batchPosted_ = true;
        PostToMainThread([this, alive = alive_] {
            if (*alive)
                ServeBatch();
        });
    }
    return true;
}

void TPanelServices::ServeBatch() {
    batchPosted_ = false;
    if (batch_.empty())
        return;
    std::deque<TWaitingReply> batch;
    batch.swap(batch_);
    std::uint32_t resultCode = 0;
    if (!LinkProcess(resultCode) && resultCode != kLinkNothingQueued) {
        // No reply rather than a zero that a panel could not tell from a real value; a
        // simulator that stopped answering makes the window seek the link again.
        link_.ExchangeFailed(resultCode);
        return;
    }
    serving_ = &batch;
    for (const TWaitingReply& reply : batch) {
        if (reply.gone)
            continue;
        try {
            servers_[reply.kind]->SendText(FormatPanelValue(reply.code, reply.kind, reply.value),
                                           reply.clientId);
        } catch (const Exception&) {
            // The connection closed before its reply: nothing to send it to.
        }
    }
    serving_ = nullptr;
}

void TPanelServices::PanelClientConnect(TPanelKind kind, std::int32_t clientId) {
    // A panel that has already reset has no address left to read; it still gets its row, since
    // its disconnect will take one of its kind away.
    std::string address;
    try {
        address = servers_[kind]->GetClientAddress(clientId);
    } catch (const Exception&) {
    }
    const auto& row = CatalogueRow(kind);
    clients_.AppendRow(address, std::string(row.ListCaption), std::string(row.Tag));
}

void TPanelServices::PanelClientDisconnect(TPanelKind kind, std::int32_t clientId) {
    // Requests of the connection that wait for their exchange get no reply: the client id may
    // name the next connection by then.
    for (std::deque<TWaitingReply>* batch : {&batch_, serving_}) {
        if (batch == nullptr)
            continue;
        for (TWaitingReply& reply : *batch) {
            if (reply.kind == kind && reply.clientId == clientId)
                reply.gone = true;
        }
    }
    const std::string_view tag = CatalogueRow(kind).Tag;
    for (int row = 0; row < clients_.RowCount(); ++row) {
        if (Trim(clients_.RowTag(row)) == tag) {
            clients_.DeleteRow(row);
            return;
        }
    }
}

}  // namespace kelvo
