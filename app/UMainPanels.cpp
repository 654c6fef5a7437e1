#include "app/UMainPanels.h"

#include "app/PanelRequest.h"
#include "app/UMainLink.h"
#include "net/ZnDataExchange.h"
#include "net/ZnTcpIpcUdpServer.h"
#include "platform/core/SysUtils.h"
#include "simlink/FPCuser.h"

namespace kelvo {

TPanelServices::TPanelServices(IClientListView& clients, TLinkKeeper& link,
                               TGetPanelPort getPanelPort)
    : clients_(clients), link_(link), getPanelPort_(std::move(getPanelPort)) {}

TPanelServices::~TPanelServices() {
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
    if (!request.Replies())
        return;
    std::uint8_t value[kPanelValueBytes] = {};
    if (request.Exchanges) {
        std::uint32_t resultCode = 0;
        LinkRead(request.Offset, request.Size, value, resultCode);
        if (!LinkProcess(resultCode)) {
            // No reply rather than a zero that a panel could not tell from a real value; a
            // simulator that stopped answering makes the window seek the link again.
            link_.ExchangeFailed(resultCode);
            return;
        }
    }
    servers_[kind]->SendText(FormatPanelValue(request.Code, kind, value), clientId);
}

void TPanelServices::PanelClientConnect(TPanelKind kind, std::int32_t clientId) {
    const std::string address = servers_[kind]->GetClientAddress(clientId);
    const auto& row = CatalogueRow(kind);
    clients_.AppendRow(address, std::string(row.ListCaption), std::string(row.Tag));
}

void TPanelServices::PanelClientDisconnect(TPanelKind kind, std::int32_t /*clientId*/) {
    const std::string_view tag = CatalogueRow(kind).Tag;
    for (int row = 0; row < clients_.RowCount(); ++row) {
        if (Trim(clients_.RowTag(row)) == tag) {
            clients_.DeleteRow(row);
            return;
        }
    }
}

}  // namespace kelvo
