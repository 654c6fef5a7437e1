// Inside TLiveServer: one connection's state and the server's, shared by LiveServer.cpp (the
// server's life, accepting, the sweep, closing) and LiveServerPeers.cpp (what each transport
// reads and writes).
//
// Threads: everything here runs on the io thread, but for the members TImpl's comments name.
#pragma once

#include "live/LiveServer.h"

// Boost 1.74's Asio uses std::exchange without including its header.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "live/LiveOrigin.h"
#include "live/LivePages.h"

namespace kelvo::live {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Where a connection is in its life.
enum class TPhase {
    Sniffing,   // reading its first bytes: lines or HTTP?
    Http,       // reading an HTTP request, or answering one that is no WebSocket (a page, an error)
    Handshake,  // the WebSocket handshake
    Lines,      // a lines client, opened to the handler
    WebSocket,  // a WebSocket at /live, opened to the handler
    Done,       // given up: no handler call follows; only the socket's last bytes may still go
};

struct TConnection {
    TConnection(Tcp::socket socket, std::uint64_t id, std::string address, Clock::time_point now)
        : Socket(std::move(socket)), Id(id), Address(std::move(address)), AcceptedAt(now) {}

    // The socket until a WebSocket takes it over; Lowest() is the one in use.
    Tcp::socket Socket;
    std::optional<websocket::stream<Tcp::socket>> Ws;
    Tcp::socket& Lowest() { return Ws ? Ws->next_layer() : Socket; }

    std::uint64_t Id;
    std::string Address;
    TPhase Phase = TPhase::Sniffing;
    bool Opened = false;  // the handler has had Opened, so it gets Closed
    Clock::time_point AcceptedAt;
    // HTTP: counted among its address's pending heads (from its first bytes of a request line,
    // and again while a kept-alive connection waits for its next request); since when the head
    // is awaited; the requests answered so far.
    bool HeadPending = false;
    Clock::time_point HeadSince;
    std::size_t Requests = 0;

    // Reading. The first bytes and the HTTP request share one buffer (Beast reads on after what
    // the sniff took), which then holds each WebSocket message.
    beast::flat_buffer Inbound;
    std::optional<http::request_parser<http::string_body>> Request;
    std::optional<http::response<http::string_body>> Answer;
    std::array<char, TLiveServer::kReadChunk> Chunk{};
    std::string Pending;     // lines read and not yet taken
    bool Skipping = false;   // inside a line over the limit: drop up to its LF
    bool Paused = false;     // Message said false: no more until Resume
    bool Reading = false;    // a read is under way
    bool PeerEnded = false;  // the peer's end of stream is read (lines)

    // Writing: at most one chunk of the handler's output, written or split in frames.
    bool Writing = false;
    std::string Out;
    std::size_t OutDone = 0;
    std::deque<std::string> Frames;
    Clock::time_point LastProgress;

    // Closing: the handler's output is drained, then "bye REASON", then the close.
    bool Closing = false;
    std::string CloseReason;
    Clock::time_point ClosingSince;
    Clock::time_point LingerUntil;
};

using TConnectionPtr = std::shared_ptr<TConnection>;

class TLiveServer::TImpl {
  public:
    TImpl(ILiveHandler& handler, TLiveLimits limits);

    // Owning thread.
    void Start(const std::string& address, std::uint16_t port);
    void Stop();
    void Post(std::function<void()> call);
    void Wake(std::uint64_t peer);
    void Resume(std::uint64_t peer);
    void Close(std::uint64_t peer, const std::string& reason);
    bool OnIoThread() const;

    // Owning thread, before Start.
    void SetPages(const std::filesystem::path& folder) { pagesWanted_ = folder; }

    // Any thread.
    std::atomic<std::uint16_t> Port{0};
    std::atomic<std::size_t> ClientLimit{0};
    // Connections one address may hold: Limits.ClientsPerAddress, and never more than three
    // quarters of ClientLimit, so one address leaves places for every other (io thread, after
    // Start).
    std::size_t AddressLimit = 0;
    // Set at Start, then read only.
    std::optional<TPageFolder> PagesFolder;
    std::atomic<std::size_t> Count{0};

  private:
    void AcceptNext();
    void OnAccepted(const ErrorCode& ec, Tcp::socket socket);
    void RefuseNow(Tcp::socket& socket);
    void ArmSweep();
    void Sweep();
    void StopOnIo();

    // LiveServerPeers.cpp: the transports.
    void Sniff(const TConnectionPtr& conn);
    void OnSniffed(const TConnectionPtr& conn, const ErrorCode& ec, std::size_t bytes);
    void ReadRequest(const TConnectionPtr& conn);
    void OnRequest(const TConnectionPtr& conn, const ErrorCode& ec);
    // An error: a short text, and the connection closed.
    void AnswerHttp(const TConnectionPtr& conn, http::status status, std::string_view text = {});
    void ServePage(const TConnectionPtr& conn);
    // After an answer: the next request of a kept-alive connection, or the close.
    void Answered(const TConnectionPtr& conn, bool keepAlive);
    // Counts the connection among its address's pending heads, or stops counting it.
    void SetHeadPending(TConnection& conn, bool pending);
    // A head begins (the first bytes of a request, or a kept-alive connection's wait for the
    // next): counted and timed from now; false when its address has its fill of pending heads.
    bool StartHead(TConnection& conn);
    void AcceptWebSocket(const TConnectionPtr& conn);
    void OpenLines(const TConnectionPtr& conn);
    void ReadLines(const TConnectionPtr& conn);
    void OnLinesRead(const TConnectionPtr& conn, const ErrorCode& ec, std::size_t bytes);
    void DeliverLines(const TConnectionPtr& conn);
    void ReadFrame(const TConnectionPtr& conn);
    void OnFrame(const TConnectionPtr& conn, const ErrorCode& ec);
    void PumpOutput(const TConnectionPtr& conn);
    void WriteLines(const TConnectionPtr& conn);
    void WriteFrame(const TConnectionPtr& conn);
    void SendBye(const TConnectionPtr& conn);
    void TryByeNow(TConnection& conn, const std::string& reason);

    // LiveServer.cpp: the ends of a connection.
    // Closes at once (a bye attempted without waiting); Closed follows if the handler knew it.
    void CloseNow(const TConnectionPtr& conn, const std::string& reason);
    // Forgets the connection (Closed if it was opened); its socket is the caller's to end.
    void Finish(const TConnectionPtr& conn, const std::string& reason);
    // After the last bytes: no more sending, and what the peer still sends is read and dropped
    // for a moment, so that closing does not reset the connection under the bytes in flight.
    void Linger(const TConnectionPtr& conn);
    void ReadToEnd(const TConnectionPtr& conn);
    // Runs `step` for a connection; anything it raises closes that connection, never the thread.
    template <typename TStep>
    void Guarded(const TConnectionPtr& conn, TStep&& step);
    std::string ErrorReason(const ErrorCode& ec) const;

    ILiveHandler& handler_;
    const TLiveLimits limits_;
    const std::chrono::milliseconds stallLimit_;
    const std::chrono::milliseconds greetingLimit_;
    const std::chrono::milliseconds headLimit_;
    const std::chrono::milliseconds sweepPeriod_;
    TMachineNames machine_;

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::optional<Tcp::acceptor> acceptor_;
    asio::steady_timer sweepTimer_{io_};
    asio::steady_timer acceptPause_{io_};

    // io thread only.
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::uint64_t, TConnectionPtr> connections_;
    std::map<std::string, std::size_t> perAddress_;
    std::map<std::string, std::size_t> pendingHeads_;
    std::filesystem::path pagesWanted_;
    std::vector<TConnectionPtr> lingering_;
    bool stoppedOnIo_ = false;

    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::atomic<std::thread::id> ioThreadId_{};
    std::mutex joinLock_;
};

template <typename TStep>
void TLiveServer::TImpl::Guarded(const TConnectionPtr& conn, TStep&& step) {
    try {
        step();
    } catch (const std::exception& error) {
        CloseNow(conn, std::string("internal error: ") + error.what());
    } catch (...) {
        CloseNow(conn, "internal error");
    }
}

}  // namespace kelvo::live
