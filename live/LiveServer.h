// The live port's transport: one TCP port that speaks lines of text to plain TCP clients (one
// message a line, LF or CR LF ended), the same lines as WebSocket text frames at "/live" to
// browsers, and the instrument pages of a folder over plain HTTP GET to those browsers. What the
// lines mean is the handler's business (app/LiveService.h); this layer owns the sockets, their
// buffers and their bounds.
//
// - One port, two transports: a connection whose first line is an HTTP request line is HTTP (a
//   WebSocket upgrade at /live, a page of the folder given to SetPages, anything else an HTTP
//   error and closed); every other connection speaks lines. So a web page elsewhere can never get
//   a line of its form post read as a message.
// - Every HTTP request (pages and the WebSocket upgrade alike) must name this machine in its Host
//   header (localhost, a loopback address, an interface's address, the host name): any other
//   name is "421 Misdirected Request", so a name made to point here (DNS rebinding) gives a
//   foreign page neither the pages nor the values. A page from elsewhere that opens /live on this
//   machine's own name may read, never write (TPeerInfo::LocalPage).
// - Pages (live/LivePages.h): `/`, `/NAME`, `/NAME.EXT` of a fixed table, nothing outside the
//   folder, at most kFileLimit bytes a file, answered with no-cache, nosniff and a
//   Content-Security-Policy that lets a page run only its own scripts and talk only to this port.
//   A connection serves up to Limits.KeepAliveRequests requests, each head within HeadLimitMs of
//   the last answer (or of the connection's start).
// - Bounded per connection: at most kLineLimit bytes a line (a longer one is answered through the
//   handler's Refused and skipped up to its end), kReadChunk bytes read at a time, and output
//   taken from the handler only as far as the socket accepts it (pull: the handler keeps the
//   latest state, the transport never queues more than one chunk of it).
// - A client that stops reading (output pending, nothing accepted for kStallLimit) is closed with
//   "bye not reading"; one that opens and never speaks (nothing within kGreetingLimit) is closed,
//   and one that starts an HTTP head without finishing it within HeadLimitMs (slow heads) too;
//   dead peers are found by TCP keep-alive and WebSocket pings.
// - Bounded in all and per address: at most Limits.Clients connections, Limits.ClientsPerAddress
//   of one address; one more is answered "bye too many clients" and closed. Of one address at most
//   Limits.PendingHeadsPerAddress connections may have begun an HTTP head and not finished it (a
//   kept-alive connection waiting for its next request counts too): one more is closed at once.
// - Descriptors: the live port never takes so many that the panel ports cannot accept. Start reads
//   the process's descriptor limit and keeps a quarter of it (at least kDescriptorReserve) for
//   everything else; connections, including those still closing, stay below the rest
//   (ClientLimit). Windows has no such per-process limit on sockets: there Limits.Clients alone.
//   One address never holds more than three quarters of the places there are, however few the
//   descriptors leave: a flood from one address leaves room for a new visitor from another.
//
// Threads: one thread of its own (the io thread) runs every socket and calls the handler; the
// handler's methods run there and nowhere else. Post, Wake, Hold, Close and Stop may be called from
// any thread; SetPages, Start and the destructor from the owning thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::live {

inline constexpr std::size_t kLineLimit = 1024;

enum class TTransport { Lines, WebSocket };

// What the handler learns of a new connection.
struct TPeerInfo {
    std::uint64_t Id = 0;  // unique for the server's lifetime, never 0
    std::string Address;   // the peer's address as text (dotted IPv4, or IPv6), no port
    TTransport Transport = TTransport::Lines;
    // WebSocket only: the request's Host and Origin headers as sent (empty when absent), and
    // whether they show a page of this server on an address or name of this machine (no Origin at
    // all counts as not a browser: LocalPage true). A foreign page may read, never write.
    std::string Host;
    std::string Origin;
    bool LocalPage = true;
};

// The messages' side. Every method runs on the io thread.
class ILiveHandler {
  public:
    virtual ~ILiveHandler() = default;
    // A connection is ready for messages (after its WebSocket handshake, for a browser).
    virtual void Opened(const TPeerInfo& peer) = 0;
    // One message, without its line end (a WebSocket text frame as it came). Bytes are as sent:
    // the handler judges them. Return false to stop taking messages from this peer until Resume:
    // the transport keeps what it has read and stops reading the socket (TCP then slows the
    // sender); true to go on.
    virtual bool Message(std::uint64_t peer, std::string_view text) = 0;
    // A line longer than kLineLimit (its bytes are skipped up to its end), or a WebSocket frame
    // that is binary (`binary`) or longer than kLineLimit.
    virtual void Refused(std::uint64_t peer, bool binary) = 0;
    // Output for the peer: whole lines, each ending in '\n', of at most `budget` bytes in all
    // (a line longer than the budget may come alone); empty when nothing is pending. Called when
    // the socket can take more after a Wake, until it returns empty.
    virtual std::string TakeOutput(std::uint64_t peer, std::size_t budget) = 0;
    // The connection has gone; `reason` says why ("closed by peer", "not reading", ...). No call
    // for this peer follows.
    virtual void Closed(std::uint64_t peer, const std::string& reason) = 0;
};

// Every connection the server holds counts, whether it has been opened to the handler yet or not.
// The two times are TLiveServer::kStallLimitMs and kGreetingLimitMs unless a test shortens them.
struct TLiveLimits {
    std::size_t Clients = 4096;
    std::size_t ClientsPerAddress = 1024;
    int StallLimitMs = 10000;
    int GreetingLimitMs = 10000;
    // An HTTP head, begun, must be whole within this (never longer than GreetingLimitMs); the
    // same bounds a kept-alive connection's wait for its next request.
    int HeadLimitMs = 5000;
    std::size_t PendingHeadsPerAddress = 16;
    // Requests one HTTP connection serves before it is closed.
    std::size_t KeepAliveRequests = 100;
};

class TLiveServer {
  public:
    // Bytes read from a socket at a time, and output taken at a time.
    static constexpr std::size_t kReadChunk = 4096;
    static constexpr std::size_t kWriteChunk = 16384;
    // A client with output pending that accepts nothing for this long is closed.
    static constexpr int kStallLimitMs = 10000;
    // A connection that has not finished its WebSocket handshake by then is closed.
    static constexpr int kGreetingLimitMs = 10000;

    // Descriptors kept for the rest of the program at least, whatever the limit.
    static constexpr std::size_t kDescriptorReserve = 64;

    // Owning thread. `handler` must outlive the server.
    TLiveServer(ILiveHandler& handler, TLiveLimits limits = {});
    // Stop.
    ~TLiveServer();
    TLiveServer(const TLiveServer&) = delete;
    TLiveServer& operator=(const TLiveServer&) = delete;

    // Owning thread, before Start: the folder whose pages are served (empty: none, every page
    // request is 404). A folder that is missing serves nothing; Start does not fail for it.
    void SetPages(const std::filesystem::path& folder);
    // Any thread, after Start: the real path of the pages' folder; empty when none is served.
    std::filesystem::path Pages() const;
    // Any thread, after Start: connections held at most (Limits.Clients within the descriptors).
    std::size_t ClientLimit() const;

    // Owning thread, once: listens on `address` ("0.0.0.0" every IPv4 address, "127.0.0.1" this
    // machine only) and `port` (0: any free port) and starts the io thread. Raises
    // std::runtime_error with a readable text when the port cannot be listened on.
    void Start(const std::string& address, std::uint16_t port);
    // The port listened on (after Start).
    std::uint16_t Port() const;

    // Any thread: runs `call` on the io thread (dropped once stopping).
    void Post(std::function<void()> call);
    // io thread: the handler has output for `peer` (TakeOutput follows when the socket can take
    // it). Unknown peers are ignored.
    void Wake(std::uint64_t peer);
    // io thread: `peer` may send messages again (after Message returned false); what was read
    // and not yet taken is offered first.
    void Resume(std::uint64_t peer);
    // io thread: closes `peer` after sending what TakeOutput still gives and then "bye REASON";
    // Closed follows.
    void Close(std::uint64_t peer, const std::string& reason);
    // Connections open now (any thread; a snapshot).
    std::size_t Connections() const;

    // Any thread: closes every connection with "bye server stopping" (as far as it can be sent
    // without waiting), ends the io thread and waits for it. Closed is called for every peer
    // still open. Idempotent.
    void Stop();

  private:
    class TImpl;
    std::unique_ptr<TImpl> impl_;
};

static_assert(TLiveLimits{}.StallLimitMs == TLiveServer::kStallLimitMs);
static_assert(TLiveLimits{}.GreetingLimitMs == TLiveServer::kGreetingLimitMs);

}  // namespace kelvo::live
