/*
 * Serves a page's files over HTTP and relays the requests a page sends on its WebSocket to the
 * panel ports of one server. Accept makes an HttpConnection for each socket; an upgrade on /ws
 * moves its stream and its connection place into a PageSession. The session queues requests by
 * kind, asks them over its own port connections and sends the replies back under the page's ids.
 * Handlers own their session or connection through shared pointers, while the gateway's counts and
 * settings are shared by reference without locks, which relies on a single thread in Run.
 */
#include "web/WebGateway.h"

// Boost 1.74's Asio uses std::exchange without including its header.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "platform/core/SysUtils.h"
#include "settings/SettingsFile.h"

namespace kelvo::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

const std::vector<std::string>& InstrumentNames() {
    static const std::vector<std::string> kNames{"attitude", "airspeed", "altimeter", "heading",
                                                 "vsi",      "rpm",      "link"};
    return kNames;
}

// Indexed by the row's Kind, not by its position in the catalogue. The copy into a std::string
// gives atoi the closing NUL it needs.
std::array<std::uint16_t, kPanelKindCount> DefaultPorts() {
    std::array<std::uint16_t, kPanelKindCount> ports{};
    for (const auto& row : PanelCatalogue) {
        ports[row.Kind] =
            static_cast<std::uint16_t>(std::atoi(std::string(row.DefaultPort).c_str()));
    }
    return ports;
}

// A kind whose port is missing or unusable keeps 0, which Pump later takes to mean that the kind
// is not enabled.
std::array<std::uint16_t, kPanelKindCount> PortsFromSettings(const std::string& path) {
    std::array<std::uint16_t, kPanelKindCount> ports{};
    for (const auto& row : PanelCatalogue) {
        // The server's own rule decides whether the kind listens and on which port.
        const std::string text = GetPanelPort(row.Kind, path);
        char* end = nullptr;
        const long port = std::strtol(text.c_str(), &end, 10);
        // The text must be a number from 1 to 65535 with nothing after it: "80x", "70000" and an
        // empty text all leave the port at 0.
        if (!text.empty() && *end == '\0' && port > 0 && port < 65536) {
            ports[row.Kind] = static_cast<std::uint16_t>(port);
        }
    }
    return ports;
}

// Splits "id kind request" at the first two spaces only, so the request itself may contain spaces.
// On failure Error is set, and Id still carries the page's number if it could be read, so that the
// page can match the complaint to its request; otherwise Id is "-".
PageRequest ParsePageRequest(std::string_view frame) {
    PageRequest r;
    const auto firstSpace = frame.find(' ');
    // Without a space, firstSpace is npos and the id is the whole frame, so a bare "12" has a
    // valid id and fails later for want of a kind.
    const std::string_view id = frame.substr(0, firstSpace);
    const bool idValid =
        !id.empty() && id.size() <= 9 &&
        std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!idValid) {
        r.Id = "-";
        r.Error = "a request starts with a number of 1 to 9 digits";
        return r;
    }
    r.Id = std::string(id);
    if (firstSpace == std::string_view::npos) {
        r.Error = "no panel kind";
        return r;
    }
    const std::string_view rest = frame.substr(firstSpace + 1);
    const auto secondSpace = rest.find(' ');
    const std::string_view kind = rest.substr(0, secondSpace);
    for (const auto& row : PanelCatalogue) {
        if (kind.size() == row.Section.size() &&
            std::equal(kind.begin(), kind.end(), row.Section.begin(), [](char a, char b) {
                // Only the page's letter is raised, so a page may write the kind in either case,
                // but the catalogue's names must be in upper case to match. The cast matters
                // because toupper is undefined for negative char values.
                return std::toupper(static_cast<unsigned char>(a)) == b;
            })) {
            r.Kind = row.Kind;
        }
    }
    if (r.Kind < 0) {
        r.Error = "unknown panel kind";
        return r;
    }
    // Both "7 KIND" and "7 KIND " end here: a kind with nothing after it is not an empty request.
    if (secondSpace == std::string_view::npos || secondSpace + 1 == rest.size()) {
        r.Error = "no request";
        return r;
    }
    r.Request = std::string(rest.substr(secondSpace + 1));
    // A NUL would end the request early at the server and leave the rest to be taken for the next
    // request; the server's texts are at most a few dozen characters.
    if (r.Request.find('\0') != std::string::npos || r.Request.size() > 255) {
        r.Error = "a request is at most 255 characters without NUL";
        // The refused text is not left in the result, where a caller might forward it.
        r.Request.clear();
    }
    return r;
}

namespace {

// Counts the bytes a page sends, so that a page that sends without ever completing a frame (endless
// fragments, pings in place of frames) is noticed although no read of ours completes.
class CountingPolicy {
  public:
    std::size_t Received() const { return received_; }

  private:
    // Beast calls the policy's private members through this class.
    friend class beast::rate_policy_access;
    // The value means that nothing is throttled; the policy is here for counting only. The
    // brackets around max keep a macro of that name from being expanded.
    static constexpr std::size_t kAll = (std::numeric_limits<std::size_t>::max)();
    // The rate policy's interface, under Beast's names.
    // NOLINTBEGIN(readability-identifier-naming)
    std::size_t available_read_bytes() const noexcept { return kAll; }
    std::size_t available_write_bytes() const noexcept { return kAll; }
    // Runs for the bytes read from the socket, below the WebSocket layer, so frame headers, pings
    // and unfinished fragments count as well.
    void transfer_read_bytes(std::size_t n) noexcept { received_ += n; }
    void transfer_write_bytes(std::size_t) noexcept {}
    void on_timer() noexcept {}
    // NOLINTEND(readability-identifier-naming)
    std::size_t received_ = 0;
};

using Stream = beast::basic_stream<Tcp, asio::any_io_executor, CountingPolicy>;

struct PageFile {
    std::string Type;
    std::string Body;
};

// The extension is compared exactly, so ".HTML" is not ".html" and goes out as plain bytes.
std::string ContentType(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    if (ext == ".html") {
        return "text/html; charset=utf-8";
    }
    if (ext == ".js") {
        return "text/javascript; charset=utf-8";
    }
    if (ext == ".css") {
        return "text/css; charset=utf-8";
    }
    if (ext == ".svg") {
        return "image/svg+xml";
    }
    if (ext == ".png") {
        return "image/png";
    }
    return "application/octet-stream";
}

}  // namespace

// What the connections and pages share. They keep plain references to it, so it must outlive every
// handler that holds one of them; the gateway's destructor sees to that by its order.
struct WebGateway::Impl {
    WebOptions Options;
    CloseLog LogLine;
    // Held by pointer so that the destructor can destroy it ahead of the members its handlers use.
    // The 1 tells Asio that one thread is expected to run it.
    std::unique_ptr<asio::io_context> Io = std::make_unique<asio::io_context>(1);
    // Empty until Listen has succeeded; Run uses this to see whether it still has to listen.
    std::optional<Tcp::acceptor> Acceptor;
    std::optional<asio::steady_timer> AcceptRetry;
    // Looked up once in the constructor; every connection to a panel port goes to this address.
    asio::ip::address Server;
    std::map<std::string, PageFile> Files;  // by request target
    std::string Config;                     // the first frame every page gets
    // Counts HTTP connections and WebSocket pages together, through ConnectionSlot.
    std::size_t Connections = 0;
    // Counts WebSocket pages only; PageSession raises it and LeavePlace lowers it.
    std::size_t Pages = 0;

    void Log(const std::string& line) {
        if (LogLine) {
            LogLine(line);
        }
    }
    void Accept();
};

namespace {

// Holds one of the gateway's connection places while a connection lives, HTTP or WebSocket.
class ConnectionSlot {
  public:
    explicit ConnectionSlot(std::size_t& count) : count_(&count) { ++*count_; }
    // Leaves the source without a count, so a place that is handed over is given back once. On an
    // upgrade the number therefore stays the same while the place moves from the HttpConnection to
    // the PageSession.
    ConnectionSlot(ConnectionSlot&& other) noexcept
        : count_(std::exchange(other.count_, nullptr)) {}
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (count_) {
            --*count_;
        }
    }

  private:
    std::size_t* count_;
};

// A peer that has gone already has no endpoint to tell; the error overload turns that into "?"
// rather than an exception.
std::string PeerName(const Tcp::socket& socket) {
    ErrorCode ec;
    const auto peer = socket.remote_endpoint(ec);
    return ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
}

// One page on the WebSocket: reads its requests, asks them on the kinds' ports over connections of
// its own (a few per kind, so several of its requests are in flight at once), writes the replies
// back. A page that breaks a limit is closed with a reason; the others never wait for it.
class PageSession : public std::enable_shared_from_this<PageSession> {
  public:
    // Counts the page at once, so the next upgrade is checked against a number that includes it.
    // The peer's name is read now because a closed socket can no longer give it for the log.
    PageSession(WebGateway::Impl& gateway, Stream stream, ConnectionSlot slot)
        : gw_(gateway),
          limits_(gateway.Options.Limits),
          ws_(std::move(stream)),
          slot_(std::move(slot)),
          tick_(ws_.get_executor()),
          in_(gateway.Options.Limits.MaxMessageBytes) {
        ++gw_.Pages;
        peer_ = PeerName(beast::get_lowest_layer(ws_).socket());
    }
    // Covers a session that is destroyed without Finish, as when the io_context goes with its
    // handlers.
    ~PageSession() { LeavePlace(); }

    // Sets up the stream and answers the upgrade. The session must already be owned by a shared
    // pointer, since the handlers keep it alive through shared_from_this.
    void Start(http::request<http::string_body> request) {
        auto& lowest = beast::get_lowest_layer(ws_);
        lowest.expires_never();  // the WebSocket's own deadlines from here on
        // A page needs a few kilobytes a second; a small send buffer keeps a page that stops
        // reading from holding much of the machine's memory, and shows it sooner.
        ErrorCode ignored;  // a page gone already fails at its first read instead
        lowest.socket().set_option(asio::socket_base::send_buffer_size(16 * 1024), ignored);
        lowest.socket().set_option(Tcp::no_delay(true), ignored);
        websocket::stream_base::timeout timeouts{};
        // Also bounds the closing handshake, so a page that does not answer a close frame cannot
        // hold the session open.
        timeouts.handshake_timeout = limits_.CloseDeadline;
        timeouts.idle_timeout = std::chrono::seconds(30);  // a ping then, and the end after 30 more
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        // A longer message makes the read fail with message_too_big, which ends the page in
        // OnRead.
        ws_.read_message_max(limits_.MaxMessageBytes);
        ws_.auto_fragment(false);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& r) { r.set(http::field::server, "kelvo-web"); }));
        ws_.async_accept(request, [self = shared_from_this()](ErrorCode ec) {
            if (ec) {
                return self->Finish();
            }
            // Sent before the first read starts, so no reply can get ahead of the configuration
            // frame.
            self->Send(self->gw_.Config, false);
            self->Read();
            self->Tick();
        });
    }

  private:
    struct Pending {
        std::string Id;
        std::string Request;
    };

    // One connection to a kind's port; one request at a time on it, as the protocol asks.
    struct PortSocket {
        explicit PortSocket(const asio::any_io_executor& ex) : Socket(ex), Timer(ex) {}
        Tcp::socket Socket;
        asio::steady_timer Timer;
        bool Connected = false;
        // Set from the start of the connect until the reply is in, so Pump does not take a
        // connection that is still being made for a free one.
        bool Busy = false;
        // Set just before our own deadline closes the socket, so the failing handler can tell a
        // timeout from an error of the connection.
        bool TimedOut = false;
        std::uint64_t Asked = 0;  // which request the reply deadline is for
        Pending Current;
        // The write refers to these bytes until it ends, so they live here rather than in Ask.
        std::string Sent;
        // May hold more than one reply after a read; whatever is left behind the first NUL is
        // checked there.
        std::string Reply;
    };

    // Empties the buffer of the last frame and waits for the next. One read is under way at a
    // time: OnRead starts the next only when it has dealt with its frame.
    void Read() {
        in_.consume(in_.size());
        ws_.async_read(
            in_, [self = shared_from_this()](ErrorCode ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(ErrorCode ec) {
        if (ec) {
            // An ordinary close is not logged as a fault, and neither is the end of a page we are
            // closing ourselves, as CloseWith has logged its reason.
            if (!closing_ && ec != websocket::error::closed &&
                ec != asio::error::operation_aborted) {
                gw_.Log("page " + peer_ + " closed: " + Describe(ec));
            }
            return Finish();
        }
        if (closing_) {
            return;
        }
        // A frame is complete, so the bytes counted so far no longer speak against the page; Tick
        // measures from here.
        unfinishedBase_ = beast::get_lowest_layer(ws_).rate_policy().Received();
        if (!ws_.got_text()) {
            return CloseWith(websocket::close_code::unknown_data, "binary frames are not accepted");
        }
        const std::string frame = beast::buffers_to_string(in_.data());
        const PageRequest r = ParsePageRequest(frame);
        if (!r.Error.empty()) {
            // Goes through Send, not Answer: a refused request was never added to waiting_, and
            // Answer would subtract it.
            Send(r.Id + " bad " + r.Error, false);
        } else if (waiting_ >= limits_.MaxWaiting) {
            return CloseWith(websocket::close_code::policy_error,
                             "too many requests waiting for replies");
        } else {
            // Covers the request from here until Answer, whether it is queued or already asked.
            ++waiting_;
            queues_[r.Kind].push_back({r.Id, r.Request});
            Pump(r.Kind);
        }
        // Pump can answer at once, and that answer can close the page, so the state is tested
        // again before reading on.
        if (!closing_) {
            Read();
        }
    }

    static std::string Describe(ErrorCode ec) {
        if (ec == websocket::error::message_too_big) {
            return "frame too big";
        }
        if (ec == beast::error::timeout) {
            return "no answer to a ping";
        }
        return ec.message();
    }

    // Gives the kind's waiting requests to its free connections, opening new ones up to the limit.
    void Pump(int kind) {
        auto& queue = queues_[kind];
        auto& sockets = portSockets_[kind];
        const std::uint16_t port = gw_.Options.Ports[kind];
        // Port 0 means the kind does not listen, so no connection is tried.
        if (port == 0) {
            while (!queue.empty()) {
                Answer(queue.front().Id + " down not enabled in the settings");
                queue.pop_front();
            }
            return;
        }
        while (!queue.empty() && !closing_) {
            auto free = std::find_if(sockets.begin(), sockets.end(),
                                     [](const auto& l) { return l->Connected && !l->Busy; });
            // The request stays queued until a reply or a broken connection calls Pump again. With
            // a limit of 2 and three requests at once, the first two each open a connection and
            // the third waits for one of them.
            if (free == sockets.end() && sockets.size() >= limits_.ConnectionsPerKind) {
                return;
            }
            Pending next = std::move(queue.front());
            queue.pop_front();
            if (free != sockets.end()) {
                Ask(kind, *free, std::move(next));
            } else {
                // Listed before the connect has finished, so a connection still being made already
                // counts towards the limit.
                sockets.push_back(std::make_shared<PortSocket>(ws_.get_executor()));
                Connect(kind, sockets.back(), std::move(next));
            }
        }
    }

    // Opens a connection for one request, which waits in Current and is asked as soon as the
    // connect succeeds.
    void Connect(int kind, const std::shared_ptr<PortSocket>& port, Pending pending) {
        port->Busy = true;
        port->Current = std::move(pending);
        port->TimedOut = false;
        port->Timer.expires_after(limits_.ConnectDeadline);
        port->Timer.async_wait([port](ErrorCode ec) {
            // The timer may have run out just as the connect succeeded, with its handler still
            // queued; Connected tells that case. Otherwise, closing the socket makes the connect
            // fail, and its handler reports that no answer came.
            if (!ec && !port->Connected) {
                port->TimedOut = true;
                port->Socket.close(ec);
            }
        });
        const Tcp::endpoint endpoint(gw_.Server, gw_.Options.Ports[kind]);
        port->Socket.async_connect(endpoint, [self = shared_from_this(), kind, port](ErrorCode ec) {
            port->Timer.cancel();
            // ClosePortSockets has already closed and unlisted this connection, and the page takes
            // no more answers.
            if (self->closing_) {
                return;
            }
            if (ec) {
                const std::string where =
                    self->gw_.Options.Host + ":" + std::to_string(self->gw_.Options.Ports[kind]);
                std::string why = port->TimedOut ? "no answer from " + where
                                  : ec == asio::error::connection_refused
                                      ? "refused at " + where
                                      : ec.message() + " at " + where;
                self->Drop(kind, port);
                // The others of the kind would fail alike: tell the page now rather than one by
                // one.
                self->Answer(port->Current.Id + " down " + why);
                auto& queue = self->queues_[kind];
                while (!queue.empty()) {
                    self->Answer(queue.front().Id + " down " + why);
                    queue.pop_front();
                }
                return;
            }
            port->Connected = true;
            port->Socket.set_option(Tcp::no_delay(true), ec);
            // Ask takes the request by value, so it is moved out of Current before Ask moves it
            // back in.
            self->Ask(kind, port, std::move(port->Current));
        });
    }

    // Sends one request ended by a NUL and reads up to the NUL of its reply. The connection must
    // be connected and free. One deadline covers the write and the read together.
    void Ask(int kind, const std::shared_ptr<PortSocket>& port, Pending pending) {
        port->Busy = true;
        port->TimedOut = false;
        port->Current = std::move(pending);
        port->Sent = port->Current.Request;
        port->Sent.push_back('\0');
        port->Timer.expires_after(limits_.ReplyDeadline);
        // A deadline that ran out just as its reply came must not end the next request.
        port->Timer.async_wait([port, asked = ++port->Asked](ErrorCode ec) {
            // Busy alone is not enough: if the timer of request 5 runs out while its reply is
            // handled and request 6 is asked at once, Busy is true again, but Asked is 6 and the
            // old handler does nothing.
            if (!ec && port->Busy && port->Asked == asked) {
                // A late reply would be taken for the next request's: this connection is done.
                port->TimedOut = true;
                port->Socket.close(ec);
            }
        });
        asio::async_write(port->Socket, asio::buffer(port->Sent),
                          [self = shared_from_this(), kind, port](ErrorCode ec, std::size_t) {
                              if (self->closing_) {
                                  return;
                              }
                              if (ec) {
                                  return self->Broken(kind, port, ec);
                              }
                              // The reply must end within 512 bytes. Without a NUL by then the
                              // read fails, and the connection is given up through Broken.
                              asio::async_read_until(
                                  port->Socket, asio::dynamic_buffer(port->Reply, 512), '\0',
                                  [self, kind, port](ErrorCode readError, std::size_t n) {
                                      if (self->closing_) {
                                          return;
                                      }
                                      if (readError) {
                                          return self->Broken(kind, port, readError);
                                      }
                                      port->Timer.cancel();
                                      // n includes the NUL: for "42" and its NUL, n is 3 and the
                                      // value is the first 2 characters.
                                      std::string value = port->Reply.substr(0, n - 1);
                                      port->Reply.erase(0, n);
                                      // Cleared before Pump runs below, so this same connection
                                      // can take the next waiting request.
                                      port->Busy = false;
                                      // More than one reply to one request: the connection is out
                                      // of step.
                                      if (!port->Reply.empty()) {
                                          // The reply itself is still passed on; only the
                                          // connection goes, and Pump may open another in its
                                          // place.
                                          self->Drop(kind, port);
                                      }
                                      self->Answer(port->Current.Id + " ok " + value);
                                      self->Pump(kind);
                                  });
                          });
    }

    // Handles a failure on a connection that had been made. Only the request in flight is answered
    // with the failure; those still queued get another connection through Pump, unlike after a
    // failed connect, where the whole queue is told.
    void Broken(int kind, const std::shared_ptr<PortSocket>& port, ErrorCode ec) {
        port->Timer.cancel();
        Drop(kind, port);
        // Tested first because our own close shows up as an aborted operation, which would
        // otherwise be reported as a connection error.
        if (port->TimedOut) {
            Answer(port->Current.Id + " none");
        } else if (ec == asio::error::eof || ec == asio::error::connection_reset) {
            Answer(port->Current.Id + " down the server closed the connection");
        } else {
            Answer(port->Current.Id + " down " + ec.message());
        }
        Pump(kind);
    }

    // Closes the connection and frees its place under the limit per kind. The argument must not
    // refer to an element of the list itself, since the erase moves and destroys those; callers
    // pass the copy their handler holds, which also keeps Current readable afterwards.
    void Drop(int kind, const std::shared_ptr<PortSocket>& port) {
        ErrorCode ignored;
        port->Socket.close(ignored);
        auto& sockets = portSockets_[kind];
        sockets.erase(std::remove(sockets.begin(), sockets.end(), port), sockets.end());
    }

    // Ends one request that OnRead counted, so it must run once for each. The count drops even if
    // Send then discards the text because the page is closing.
    void Answer(const std::string& text) {
        --waiting_;
        Send(text, true);
    }

    // Queues a text and starts writing if no write is under way, since the stream takes one write
    // at a time. A bounded text can close the page instead of being queued.
    void Send(const std::string& text, bool bounded) {
        if (closing_ || closed_) {
            return;
        }
        // The text being written is not in queuedBytes_. With a limit of 1000 and 900 bytes
        // waiting behind it, a reply of 200 makes 1100 and closes the page.
        if (writing_ && bounded && queuedBytes_ + text.size() > limits_.MaxOutgoingBytes) {
            return CloseWith(websocket::close_code::policy_error, "reader too slow");
        }
        out_.push_back(text);
        if (writing_) {
            queuedBytes_ += text.size();
        } else {
            Write();
        }
    }

    void Write() {
        writing_ = true;
        ws_.text(true);
        // The buffer points into the front element, which is popped only after the write. Adding
        // to the end of a deque leaves that element where it is, so Send may queue more meanwhile.
        ws_.async_write(asio::buffer(out_.front()),
                        [self = shared_from_this()](ErrorCode ec, std::size_t) {
                            self->writing_ = false;
                            if (ec) {
                                return self->Finish();
                            }
                            self->out_.pop_front();
                            // CloseWith came during the write and left the close frame to be sent
                            // from here.
                            if (self->closing_) {
                                return self->SendClose();
                            }
                            if (!self->out_.empty()) {
                                // This text becomes the one being written, so it leaves the count
                                // of what waits behind the front.
                                self->queuedBytes_ -= self->out_.front().size();
                                self->Write();
                            }
                        });
    }

    // Ends the page with a reason: no more work is taken, the port connections go, and the close
    // frame follows any write under way. A close frame has room for 123 bytes of reason, so the
    // texts must stay short.
    void CloseWith(websocket::close_code code, const std::string& reason) {
        if (closing_ || closed_) {
            return;
        }
        // Set before the port sockets are closed, because their aborted handlers look at it to
        // know that they must not answer or pump.
        closing_ = true;
        closeReason_ = websocket::close_reason(code, reason);
        gw_.Log("page " + peer_ + " closed: " + reason);
        // The reply being written stays until its write ends; the rest is dropped.
        out_.erase(writing_ && !out_.empty() ? out_.begin() + 1 : out_.begin(), out_.end());
        queuedBytes_ = 0;
        ClosePortSockets();
        if (!writing_) {
            SendClose();
        }
    }

    void SendClose() {
        // Finish runs whether or not the page completed the handshake.
        ws_.async_close(closeReason_, [self = shared_from_this()](ErrorCode) { self->Finish(); });
    }

    // Callers set closing_ first. The handlers still to come hold their own pointers to the
    // connections, so clearing the lists does not destroy anything they use.
    void ClosePortSockets() {
        for (auto& sockets : portSockets_) {
            for (auto& port : sockets) {
                ErrorCode ignored;
                port->Timer.cancel();
                port->Socket.close(ignored);
            }
            sockets.clear();
        }
        for (auto& queue : queues_) {
            queue.clear();
        }
    }

    // The one end of a session. The read, write, accept and close handlers can each arrive here,
    // and closed_ lets only the first do the work. Closing the socket makes the operations still
    // waiting end, which releases their hold on the session.
    void Finish() {
        if (closed_) {
            return;
        }
        closed_ = true;
        closing_ = true;
        tick_.cancel();
        ClosePortSockets();
        ErrorCode ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        LeavePlace();
        gw_.Log("page " + peer_ + " left");
    }

    // The page's place is free for another as soon as it has ended, not when the last of its
    // handlers has run.
    void LeavePlace() {
        // Finish and the destructor both come here; the exchange makes sure the page is subtracted
        // once.
        if (std::exchange(counted_, false)) {
            --gw_.Pages;
        }
    }

    // Looks at what no read of ours completes on: a page that keeps sending without a frame ever
    // ending.
    void Tick() {
        tick_.expires_after(std::chrono::milliseconds(100));
        tick_.async_wait([self = shared_from_this()](ErrorCode ec) {
            if (ec || self->closing_) {
                return;
            }
            const std::size_t received =
                beast::get_lowest_layer(self->ws_).rate_policy().Received();
            // The allowance for unfinished data is widened by one whole message, which may rightly
            // be under way. With limits of 4096 and 1024, a page at 10000 bytes after its last
            // frame is closed once the count passes 15120.
            if (received - self->unfinishedBase_ >
                self->limits_.MaxUnfinishedBytes + self->limits_.MaxMessageBytes) {
                return self->CloseWith(websocket::close_code::policy_error,
                                       "too much data without a complete frame");
            }
            self->Tick();
        });
    }

    WebGateway::Impl& gw_;
    const WebLimits& limits_;
    // Must stay declared before tick_, which is built from this stream's executor.
    websocket::stream<Stream> ws_;
    ConnectionSlot slot_;
    asio::steady_timer tick_;
    beast::flat_buffer in_;
    std::string peer_;
    std::deque<std::string> out_;  // front: being written
    std::size_t queuedBytes_ = 0;  // behind the front
    bool writing_ = false;
    // No more work is accepted, but a last write or the closing handshake may still run; closed_
    // says that the socket is gone too.
    bool closing_ = false;
    bool closed_ = false;
    bool counted_ = true;
    websocket::close_reason closeReason_;
    std::size_t waiting_ = 0;
    std::size_t unfinishedBase_ = 0;
    std::array<std::deque<Pending>, kPanelKindCount> queues_;
    std::array<std::vector<std::shared_ptr<PortSocket>>, kPanelKindCount> portSockets_;
};

// One HTTP connection: the page's files, or the upgrade to a page's WebSocket.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    // Takes a connection place for as long as the object lives or until an upgrade moves it on.
    // The buffer is kept between requests, as it may already hold the start of the next one.
    HttpConnection(WebGateway::Impl& gateway, Tcp::socket socket)
        : gw_(gateway), stream_(std::move(socket)), slot_(gateway.Connections), buffer_(8192) {}

    void Read() {
        // A parser reads one message only, so each request on a kept connection gets a new one
        // with its limits set again.
        parser_.emplace();
        parser_->header_limit(8192);
        parser_->body_limit(1024);
        // This also bounds how long a kept connection may sit idle before its next request.
        stream_.expires_after(gw_.Options.Limits.HttpDeadline);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](ErrorCode ec, std::size_t) { self->OnRequest(ec); });
    }

  private:
    void OnRequest(ErrorCode ec) {
        // The client closed between two requests, which is an ordinary end and gets no answer.
        if (ec == http::error::end_of_stream) {
            return Close();
        }
        if (ec) {
            // Garbage or a request too large: say so once if the connection still takes it.
            if (ec != beast::error::timeout && ec != asio::error::operation_aborted &&
                ec != asio::error::connection_reset) {
                return Respond(http::status::bad_request, "text/plain", "bad request\n", false);
            }
            return Close();
        }
        auto request = parser_->release();
        const std::string target(request.target());
        if (websocket::is_upgrade(request)) {
            if (target != "/ws") {
                return Respond(http::status::not_found, "text/plain", "no such endpoint\n", false);
            }
            // Tested before the session is made, since its constructor takes the place.
            if (gw_.Pages >= gw_.Options.Limits.MaxPages) {
                return Respond(http::status::service_unavailable, "text/plain",
                               "too many pages open\n", false);
            }
            // The stream and the place now belong to the page, so this object must not read, write
            // or close after this line. It goes away when the present handler lets go of it.
            auto page = std::make_shared<PageSession>(gw_, std::move(stream_), std::move(slot_));
            return page->Start(std::move(request));
        }
        const bool keepAlive = request.keep_alive();
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            return Respond(http::status::method_not_allowed, "text/plain", "GET only\n", keepAlive);
        }
        head_ = request.method() == http::verb::head;
        // The query is dropped before the lookup: "/app.js?v=2" asks for "/app.js".
        const std::string path = target.substr(0, target.find('?'));
        // The path is looked up among the files loaded at the start and is never opened on disk,
        // so a name that was not loaded gives "not found".
        const auto file = gw_.Files.find(path == "/" ? "/index.html" : path);
        if (file == gw_.Files.end()) {
            return Respond(http::status::not_found, "text/plain", "not found\n", keepAlive);
        }
        Respond(http::status::ok, file->second.Type, file->second.Body, keepAlive);
    }

    void Respond(http::status status, const std::string& type, const std::string& body,
                 bool keepAlive) {
        // The response is a member because the write refers to it until its handler runs.
        response_ = {};
        response_.result(status);
        // 11 stands for HTTP/1.1. It is set before keep_alive, which chooses the Connection header
        // according to the version.
        response_.version(11);
        response_.set(http::field::server, "kelvo-web");
        response_.set(http::field::content_type, type);
        // The page is small and changes with the program: always ask for it afresh.
        response_.set(http::field::cache_control, "no-cache");
        response_.keep_alive(keepAlive);
        response_.body() = head_ ? std::string() : body;
        response_.prepare_payload();
        if (head_) {
            // A HEAD reply has no body, so prepare_payload worked out a length of 0; this puts
            // back the length a GET would have reported.
            response_.content_length(body.size());
        }
        stream_.expires_after(gw_.Options.Limits.HttpDeadline);
        http::async_write(stream_, response_,
                          [self = shared_from_this(), keepAlive](ErrorCode ec, std::size_t) {
                              if (ec || !keepAlive) {
                                  return self->Close();
                              }
                              // Otherwise a GET that follows a HEAD on the same connection would
                              // get no body.
                              self->head_ = false;
                              self->Read();
                          });
    }

    void Close() {
        ErrorCode ignored;
        // Ends our sending side first, so the client sees the end of the data; a failure means the
        // client has gone already.
        stream_.socket().shutdown(Tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    WebGateway::Impl& gw_;
    Stream stream_;
    ConnectionSlot slot_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    bool head_ = false;
};

}  // namespace

// Takes one connection, then calls itself for the next. The handlers hold a plain pointer to the
// gateway, not a share in it, so the io_context must be destroyed before this object is.
void WebGateway::Impl::Accept() {
    Acceptor->async_accept(*Io, [this](ErrorCode ec, Tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !Acceptor->is_open()) {
            return;
        }
        if (ec) {
            // Out of descriptors, say: try again shortly rather than spin.
            AcceptRetry.emplace(*Io);
            AcceptRetry->expires_after(std::chrono::milliseconds(100));
            AcceptRetry->async_wait([this](ErrorCode waitError) {
                if (!waitError) {
                    Accept();
                }
            });
            return;
        }
        // Over the limit the socket is closed without an HTTP answer, so it takes no connection
        // place.
        if (Connections >= Options.Limits.MaxConnections) {
            ErrorCode ignored;
            socket.close(ignored);
        } else {
            // Nothing stores the connection: the handler of its read keeps it alive. Its
            // constructor has raised the count before the next accept begins.
            std::make_shared<HttpConnection>(*this, std::move(socket))->Read();
        }
        Accept();
    });
}

// Loads the page's files, finds the server's address and prepares the first frame, so later work
// needs neither the disk nor a name lookup. Throws if index.html is missing or the host cannot be
// found; it does not listen yet.
WebGateway::WebGateway(WebOptions options, CloseLog log) : impl_(std::make_unique<Impl>()) {
    impl_->Options = std::move(options);
    impl_->LogLine = std::move(log);
    auto& o = impl_->Options;

    namespace fs = std::filesystem;
    std::error_code fsError;
    if (!fs::is_regular_file(fs::path(o.PageDirectory) / "index.html", fsError)) {
        throw Exception("no index.html in the page directory '" + o.PageDirectory + "'");
    }
    // Only files directly in the directory are loaded, not those in its subdirectories. They are
    // read once, so a changed file is not served until a new gateway is made.
    for (const auto& entry : fs::directory_iterator(o.PageDirectory)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        impl_->Files["/" + entry.path().filename().string()] = {ContentType(entry.path()),
                                                                bytes.str()};
    }

    ErrorCode ec;
    asio::ip::tcp::resolver resolver(*impl_->Io);
    // Only IPv4 addresses are asked for, and the first one found is used for every kind.
    const auto results = resolver.resolve(Tcp::v4(), o.Host, "", ec);
    if (ec || results.empty()) {
        throw Exception("cannot find the server's host '" + o.Host + "': " + ec.message());
    }
    impl_->Server = results.begin()->endpoint().address();

    std::string show;
    for (const auto& name : o.Show) {
        show += (show.empty() ? "" : ",") + name;
    }
    std::ostringstream config;
    // With "rpm" and "vsi" to show and a rate of 5, the frame reads "config show=rpm,vsi rate=5";
    // with no names, nothing stands between "show=" and the space.
    config << "config show=" << show << " rate=" << o.Rate;
    impl_->Config = config.str();
}

WebGateway::~WebGateway() {
    // The io_context goes first: it destroys the handlers that still hold connections while the
    // rest of the gateway they point to is still there.
    impl_->AcceptRetry.reset();
    // The acceptor and the retry timer belong to the io_context, so they must be gone before it
    // is.
    impl_->Acceptor.reset();
    impl_->Io.reset();
}

// Opens the listening socket and returns the port it really has, which matters when HttpPort is 0
// and the system picks one. Each step runs only if the one before succeeded, and the acceptor is
// stored only at the end, so a failure throws and leaves the gateway not listening.
std::uint16_t WebGateway::Listen() {
    auto& o = impl_->Options;
    ErrorCode ec;
    // Takes a numeric address only; a host name is refused here.
    const auto address = asio::ip::make_address(o.HttpAddress, ec);
    if (ec) {
        throw Exception("bad address to serve the page on: '" + o.HttpAddress + "'");
    }
    Tcp::acceptor acceptor(*impl_->Io);
    const Tcp::endpoint endpoint(address, o.HttpPort);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // Lets a restarted gateway bind its port while old connections on it are still timing out.
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        throw Exception("cannot serve on " + o.HttpAddress + ":" + std::to_string(o.HttpPort) +
                        ": " + ec.message());
    }
    impl_->Acceptor.emplace(std::move(acceptor));
    return impl_->Acceptor->local_endpoint().port();
}

// Serves until Stop is called, listening first if the caller has not. It blocks the calling
// thread, which then runs the handlers.
void WebGateway::Run() {
    if (!impl_->Acceptor) {
        Listen();
    }
    // Comes before run(), which would return at once if the io_context had nothing to wait for.
    impl_->Accept();
    for (;;) {
        try {
            // An exception from a handler leaves run() without stopping the io_context, so the
            // loop can call it again and the other connections carry on.
            impl_->Io->run();
            return;
        } catch (const std::exception& e) {
            // One connection's fault never ends the others: say so and serve on.
            impl_->Log(std::string("error: ") + e.what());
        }
    }
}

// May be called from another thread. Run returns without closing the pages in order: their waiting
// handlers stay undone until the destructor drops them. Nothing here restarts the io_context, so a
// later Run ends at once.
void WebGateway::Stop() {
    impl_->Io->stop();
}

}  // namespace kelvo::web
