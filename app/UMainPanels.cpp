#include "app/UMainPanels.h"

#include <bit>
#include <cstring>

#include "app/UMainLink.h"
#include "net/ZnDataExchange.h"
#include "net/ZnTcpIpcUdpServer.h"
#include "platform/core/SysUtils.h"
#include "simlink/FPCuser.h"

namespace kelvo {

namespace {

// The largest value a request can select: the 256-byte text of type code 7.
constexpr std::size_t kValueBytes = 256;

// Bytes of the value that a type code selects for a kind; 0 for codes without a value.
std::int32_t ValueWidth(int code, TPanelKind kind) {
    switch (code) {
        case 1:
            return 4;
        case 2:
            return 8;
        case 3:
            return 1;
        case 4:
            return 2;
        case 5:
            return 4;
        case 6:
            return CatalogueRow(kind).Code6Width;
        case 7:
            return static_cast<std::int32_t>(kValueBytes);
        default:
            return 0;
    }
}

std::uint64_t LittleEndian(const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;)
        v = (v << 8) | bytes[i];
    return v;
}

// The reply text of the value that `code` selects (1 to 7).
std::string FormatValue(int code, TPanelKind kind, const std::uint8_t* value) {
    switch (code) {
        case 1:
            return IntToStr(static_cast<std::int32_t>(LittleEndian(value, 4)));
        case 2:
            return FloatToStr(std::bit_cast<double>(LittleEndian(value, 8)));
        case 3:
            return IntToStr(value[0]);
        case 4:
            return IntToStr(static_cast<std::int16_t>(LittleEndian(value, 2)));
        case 5:
            return IntToStr(static_cast<std::int64_t>(LittleEndian(value, 4)));
        case 6:
            return IntToStr(static_cast<std::int64_t>(
                LittleEndian(value, static_cast<std::size_t>(CatalogueRow(kind).Code6Width))));
        default: {
            const void* nul = std::memchr(value, 0, kValueBytes);
            std::size_t n =
                nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - value)
                    : kValueBytes;
            return Trim(std::string_view(reinterpret_cast<const char*>(value), n));
        }
    }
}

}  // namespace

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
        if (networkLog_) {
            server.OnLog = [this, section = std::string(row.Section)](const std::string& text) {
                networkLog_(section + ": " + text);
            };
        }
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

    const auto firstComma = text.find(',');
    if (text.empty() || text.back() < '0' || text.back() > '9') {
        throw EConvertError("'" + (text.empty() ? std::string() : text.substr(text.size() - 1)) +
                            "' is not a valid integer value");
    }
    const int code = text.back() - '0';

    std::uint8_t value[kValueBytes] = {};
    if (firstComma != std::string::npos) {
        const std::int32_t offset = StrToInt(std::string_view(text).substr(0, firstComma));
        const auto secondComma = text.find(',', firstComma + 1);
        const std::string_view sizeText =
            secondComma == std::string::npos
                ? std::string_view()
                : std::string_view(text).substr(firstComma + 1, secondComma - firstComma - 1);
        const std::int32_t size = StrToInt(sizeText);

        std::uint32_t resultCode = 0;
        if (code >= 1 && code <= 7) {
            // A size that does not fit the selected value is refused like any malformed request:
            // no read, no reply. Reading it would write past the value.
            if (size < 0 || size > ValueWidth(code, kind)) {
                throw EConvertError("size " + IntToStr(size) + " does not fit type code " +
                                    IntToStr(code));
            }
            LinkRead(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(size), value,
                     resultCode);
        }
        if (!LinkProcess(resultCode)) {
            // No reply rather than a zero that a panel could not tell from a real value; a
            // simulator that stopped answering makes the window seek the link again.
            link_.ExchangeFailed(resultCode);
            return;
        }
    }
    if (code >= 1 && code <= 7) {
        servers_[kind]->SendText(FormatValue(code, kind, value), clientId);
    }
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
