// The TCP server and its server thread.
#include "net/ZnTcpIpcUdpServer.h"

#include <cassert>
#include <cstring>
#include <vector>

#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"

namespace kelvo {

namespace {

// How long the server thread waits before it accepts again after running out of descriptors.
constexpr std::int64_t kAcceptBackOffMicroseconds = 250000;

}  // namespace

TZnTcpServer::TZnTcpServer()
    : Listener(std::make_unique<TZnBlockServer>(this)),
      ConnThread(std::make_unique<TZnConnThread>(this)),
      portText_(Listener->GetPort()) {}

TZnTcpServer::~TZnTcpServer() {
    // The server thread first: it hands sockets to the connection thread. Then the connection
    // thread, ended while ConnThread still points at it, since a handler that runs during the
    // wait may still call SendText. Then the sockets go.
    Destroy();
    ConnThread->Destroy();
    *alive_ = false;
}

void TZnTcpServer::SetPort(const std::string& text) {
    {
        std::lock_guard guard(portMutex_);
        portText_ = text;
    }
    // Once the server thread runs, only it touches the listener; it picks the text up at its
    // next step.
    const bool serverThreadRuns = !Suspended() && !Finished();
    if (!serverThreadRuns && !Listener->GetActive()) {
        Listener->SetPort(text);
    }
}

std::string TZnTcpServer::WantedPort() const {
    std::lock_guard guard(portMutex_);
    return portText_;
}

void TZnTcpServer::Start() {
    if (!Suspended()) {
        return;
    }
    // Bound before the first listen: listening on all interfaces first and moving to the one
    // address at the first step would leave the port open everywhere in between.
    if (!InterfaceAddress.empty() && Listener->GetAddress() != InterfaceAddress) {
        Listener->SetAddress(InterfaceAddress);
    }
    Listener->SetActive(true);
    Resume();
}

bool TZnTcpServer::SendText(const std::string& text, std::int32_t clientId) {
    std::vector<char> bytes(text.size() + 1, '\0');
    std::memcpy(bytes.data(), text.data(), text.size());
    return SendBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()), clientId);
}

bool TZnTcpServer::SendBuffer(const void* buffer, std::int32_t length, std::int32_t clientId) {
    if (!ConnThread->OnOwnThread()) {
        return ConnThread->QueueReply(buffer, length, clientId);
    }
    ConnThread->SendQueuedReplies();
    return ConnThread->SendBuffer(buffer, length, clientId);
}

bool TZnTcpServer::SendTextTo(const std::string& text, std::int32_t clientId,
                              std::uint64_t connection) {
    std::vector<char> bytes(text.size() + 1, '\0');
    std::memcpy(bytes.data(), text.data(), text.size());
    const auto length = static_cast<std::int32_t>(bytes.size());
    if (!ConnThread->OnOwnThread()) {
        return ConnThread->QueueReply(bytes.data(), length, clientId, connection);
    }
    ConnThread->SendQueuedReplies();
    if (ConnThread->ConnectionSerial(clientId) != connection) {
        return false;  // closed meanwhile, perhaps by one of the replies just sent
    }
    return ConnThread->SendBuffer(bytes.data(), length, clientId);
}

std::string TZnTcpServer::GetClientAddress(std::int32_t clientId) {
    return ConnThread->ReservedAddress(clientId);
}

std::string TZnTcpServer::GetConnectionAddress(std::int32_t ordinal) {
    return ConnThread->GetConnectionAddress(ordinal);
}

std::string TZnTcpServer::GetConnectionPort(std::int32_t ordinal) {
    return ConnThread->GetConnectionPort(ordinal);
}

std::int32_t TZnTcpServer::GetConnectionCount() {
    return ConnThread->GetConnectionCount();
}

void TZnTcpServer::Step() {
    assert(OnOwnThread());
    if (stopListening_.load()) {
        Listener->SetActive(false);
        SuspendAfterStep = true;
        return;
    }
    const std::string wanted = WantedPort();
    if (Listener->GetPort() != wanted) {
        Listener->SetPort(wanted);
    }
    if (!InterfaceAddress.empty() && Listener->GetAddress() != InterfaceAddress) {
        Listener->SetAddress(InterfaceAddress);
    }
    if (Listener->GetActive()) {
        if (backOff_) {
            // The pending connection keeps the listener readable, so looking again at once would
            // spin; descriptors come back as connections close. A terminate request cuts it short.
            backOff_ = false;
            wake_.Wait(kAcceptBackOffMicroseconds);
            return;
        }
        bool woken = false;
        if (Listener->CanRead(1, wake_, woken)) {
            AcceptClient();
        } else if (!woken) {
            CountWaitTimedOut();
        }
    }
}

void TZnTcpServer::WakeUp() {
    wake_.Signal();
}

void TZnTcpServer::EndedByError() {
    try {
        Listener->SetActive(false);
    } catch (...) {
        // Closing raised: the descriptor is gone either way.
    }
}

void TZnTcpServer::StopThreads() {
    Destroy();
    ConnThread->Destroy();
}

void TZnTcpServer::StopListening() {
    stopListening_.store(true);
    wake_.Signal();
}

void TZnTcpServer::Log(const std::string& text) {
    if (IsMainThread()) {
        TZnBaseThread::Log(text);
        return;
    }
    SetLogText(text);
    PostToMainThread([this, alive = alive_, text] {
        if (*alive) {
            SyncLog(text);
        }
    });
}

void TZnTcpServer::AcceptClient() {
    assert(OnOwnThread());
    const SOCKET accepted = Listener->Accept();
    if (accepted == INVALID_SOCKET) {
        AcceptFailed();
        return;
    }
    auto socket = std::make_unique<TZnIpSocket>(this);
    socket->SetHandle(accepted);
    // The id and the connect event come from here, so a connection thread that is busy (in a
    // simulator exchange that hangs) delays neither. A panel that has already reset has no
    // address left to read; it is still taken in, and its disconnect follows.
    std::string address;
    try {
        address = socket->GetAddress();
    } catch (const Exception&) {
    }
    const std::int32_t clientId = ConnThread->Reserve(address);
    RunHandler([this, clientId] {
        if (OnClientConnect) {
            OnClientConnect(clientId);
        }
    });
    ConnThread->AddPending(std::move(socket), clientId);
    if (ConnThread->Suspended()) {
        ConnThread->Resume();
    }
}

void TZnTcpServer::AcceptFailed() {
    const int error = winsock::WSAGetLastError();
    // Any other failure concerns that one connection (gone before it was taken): the next is
    // tried at once.
    if (error != winsock::WSAEMFILE && error != winsock::WSAENOBUFS) {
        return;
    }
    // Not logged: handing a text to the main thread may itself need a descriptor there.
    backOff_ = true;
}

void TZnTcpServer::RunHandler(const std::function<void()>& handler) {
    try {
        handler();
    } catch (...) {
        ReportCurrentException();
    }
}

void TZnTcpServer::ReportCurrentException() {
    Log("Exception message: " + CurrentExceptionMessage());
}

void TZnTcpServer::DoClientDisconnect(std::int32_t clientId) {
    RunHandler([this, clientId] {
        if (OnClientDisconnect) {
            OnClientDisconnect(clientId);
        }
    });
}

void TZnTcpServer::DoClientData(const std::uint8_t* buffer, std::int32_t length,
                                std::int32_t clientId) {
    RunHandler([this, buffer, length, clientId] {
        if (OnClientData) {
            OnClientData(buffer, length, clientId);
        }
    });
}

void TZnTcpServer::DoReadsDone() {
    RunHandler([this] {
        if (OnReadsDone) {
            OnReadsDone();
        }
    });
}

}  // namespace kelvo
