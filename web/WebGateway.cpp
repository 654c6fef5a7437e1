/*
 * Serves the files of one directory over HTTP and, at /ws, relays text requests from open pages to
 * a TCP server that has one port per panel kind. The constructor loads the files and resolves the
 * server's host, Listen binds, and Run accepts and drives all connections on one io_context, so
 * the shared counters and queues need no lock while a single thread runs it. An HttpConnection
 * answers requests until an upgrade, then hands its stream and connection slot to a PageSession.
 * There a frame passes through ParsePageRequest, its kind's queue and a Link, and the reply
 * returns through Answer and Send.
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
#include <stdexcept>

#include "settings/SettingsFile.h"

namespace kelvo::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

const std::vector<std::string>& InstrumentNames() {
    static const std::vector<std::string> names{"attitude", "airspeed", "altimeter", "heading",
                                                "vsi",      "rpm",      "link"};
    return names;
}

// Indexes the result by row.Kind. The temporary std::string gives atoi a terminated text that
// lives until the call returns; a text without a leading number yields 0, which Pump treats as a
// kind that is not enabled.
std::array<std::uint16_t, kPanelKindCount> DefaultPorts() {
    std::array<std::uint16_t, kPanelKindCount> ports{};
    for (const auto& row : PanelCatalogue)
        ports[row.Kind] =
            static_cast<std::uint16_t>(std::atoi(std::string(row.DefaultPort).c_str()));
    return ports;
}

// A kind whose setting is not a usable port keeps 0, so its requests are later answered with "down
// not enabled in the settings" rather than tried.
std::array<std::uint16_t, kPanelKindCount> PortsFromSettings(const std::string& path) {
    std::array<std::uint16_t, kPanelKindCount> ports{};
    for (const auto& row : PanelCatalogue) {
        // The server's own rule decides whether the kind listens and on which port.
        const std::string text = GetPanelPort(row.Kind, path);
        char* end = nullptr;
        const long port = std::strtol(text.c_str(), &end, 10);
        // The empty check is needed because strtol leaves end on the terminator for an empty text
        // too. "5001" passes, "5001x" fails because end stops at the x, and "0" and "70000" fail
        // the range.
        if (!text.empty() && *end == '\0' && port > 0 && port < 65536)
            ports[row.Kind] = static_cast<std::uint16_t>(port);
    }
    return ports;
}

// Splits "<id> <kind> <request>" at the first two spaces only, so the request may contain spaces
// itself. Parsing stops at the first fault and sets error; callers must look at error before using
// kind or request. The id is filled in as early as possible so that even a "bad" answer can be
// matched to its request by the page.
PageRequest ParsePageRequest(std::string_view frame) {
    PageRequest r;
    const auto firstSpace = frame.find(' ');
    const std::string_view id = frame.substr(0, firstSpace);
    // The id is kept as text and echoed unchanged, so "007" comes back as "007". The size test
    // also keeps a page from having long ids repeated in its replies.
    const bool idValid =
        !id.empty() && id.size() <= 9 &&
        std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!idValid) {
        r.id = "-";
        r.error = "a request starts with a number of 1 to 9 digits";
        return r;
    }
    r.id = std::string(id);
    if (firstSpace == std::string_view::npos) {
        r.error = "no panel kind";
        return r;
    }
    const std::string_view rest = frame.substr(firstSpace + 1);
    const auto secondSpace = rest.find(' ');
    const std::string_view kind = rest.substr(0, secondSpace);
    for (const auto& row : PanelCatalogue) {
        if (kind.size() == row.Section.size() &&
            std::equal(kind.begin(), kind.end(), row.Section.begin(), [](char a, char b) {
                // Only the page's letters are raised, so a section in the catalogue has to be in
                // capitals to be found at all. The cast matters because toupper is undefined for
                // negative char values.
                return std::toupper(static_cast<unsigned char>(a)) == b;
            }))
            r.kind = row.Kind;
    }
    // Relies on PageRequest starting with a negative kind; the loop leaves it so when no section
    // matched.
    if (r.kind < 0) {
        r.error = "unknown panel kind";
        return r;
    }
    // Catches both a frame that ends after the kind and one that ends in the space behind it: for
    // a rest of "abc " the space is at 3 and 3 + 1 equals the size 4.
    if (secondSpace == std::string_view::npos || secondSpace + 1 == rest.size()) {
        r.error = "no request";
        return r;
    }
    r.request = std::string(rest.substr(secondSpace + 1));
    // A NUL would end the request early at the server and leave the rest to be taken for the next
    // request; the server's texts are at most a few dozen characters.
    if (r.request.find('\0') != std::string::npos || r.request.size() > 255) {
        r.error = "a request is at most 255 characters without NUL";
        r.request.clear();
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
    // Beast calls the private hooks below through this class, so the friendship is what makes the
    // policy usable.
    friend class beast::rate_policy_access;
    static constexpr std::size_t kAll = (std::numeric_limits<std::size_t>::max)();
    // Both directions report the largest possible allowance, so the policy never slows the stream
    // down; it is there only for the count.
    std::size_t available_read_bytes() const noexcept { return kAll; }
    std::size_t available_write_bytes() const noexcept { return kAll; }
    void transfer_read_bytes(std::size_t n) noexcept { received_ += n; }
    void transfer_write_bytes(std::size_t) noexcept {}
    void on_timer() noexcept {}
    std::size_t received_ = 0;
};

using Stream = beast::basic_stream<tcp, asio::any_io_executor, CountingPolicy>;

// A file held whole in memory, with the content type it is sent under.
struct PageFile {
    std::string type;
    std::string body;
};

// The comparison is exact, so "A.HTML" gets the general binary type, as does any ending not listed
// here.
std::string ContentType(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    if (ext == ".html")
        return "text/html; charset=utf-8";
    if (ext == ".js")
        return "text/javascript; charset=utf-8";
    if (ext == ".css")
        return "text/css; charset=utf-8";
    if (ext == ".svg")
        return "image/svg+xml";
    if (ext == ".png")
        return "image/png";
    return "application/octet-stream";
}

}  // namespace

// State shared by reference with every HttpConnection and PageSession, so it has to outlive the
// handlers that hold them.
struct WebGateway::Impl {
    WebOptions options;
    CloseLog log;
    // Held by pointer so that the destructor can destroy it ahead of the other members. The hint
    // of 1 tells Asio that a single thread will run it.
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
    std::optional<tcp::acceptor> acceptor;
    // Kept here because a timer local to the accept handler would be destroyed on return and its
    // wait cancelled.
    std::optional<asio::steady_timer> acceptRetry;
    asio::ip::address server;
    std::map<std::string, PageFile> files;  // by request target
    std::string config;                     // the first frame every page gets
    // Counts every live connection, including those that have become pages; pages below counts the
    // WebSocket sessions alone.
    std::size_t connections = 0;
    std::size_t pages = 0;

    void Log(const std::string& line) {
        if (log)
            log(line);
    }
    void Accept();
};

namespace {

// Holds one of the gateway's connection places while a connection lives, HTTP or WebSocket.
class ConnectionSlot {
  public:
    explicit ConnectionSlot(std::size_t& count) : count_(&count) { ++*count_; }
    // The moved-from slot is left with a null pointer and gives nothing back, so passing the slot
    // from an HttpConnection to its PageSession leaves the count unchanged.
    ConnectionSlot(ConnectionSlot&& other) noexcept
        : count_(std::exchange(other.count_, nullptr)) {}
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (count_)
            --*count_;
    }

  private:
    std::size_t* count_;
};

// Uses the overload with an error code because the peer may already be gone; the name is then "?"
// instead of an exception.
std::string PeerName(const tcp::socket& socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    return ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
}

// One page on the WebSocket: reads its requests, asks them on the kinds' ports over connections of
// its own (a few per kind, so several of its requests are in flight at once), writes the replies
// back. A page that breaks a limit is closed with a reason; the others never wait for it.
class PageSession : public std::enable_shared_from_this<PageSession> {
  public:
    // Members are initialised in the order of their declaration, and tick_ takes its executor from
    // ws_, so ws_ must stay declared before it. The peer's name is taken now because a closed
    // socket can no longer tell it for the log.
    PageSession(WebGateway::Impl& gateway, Stream stream, ConnectionSlot slot)
        : gw_(gateway),
          limits_(gateway.options.limits),
          ws_(std::move(stream)),
          slot_(std::move(slot)),
          tick_(ws_.get_executor()),
          in_(gateway.options.limits.maxMessageBytes) {
        ++gw_.pages;
        peer_ = PeerName(beast::get_lowest_layer(ws_).socket());
    }
    // Covers a session destroyed without Finish, as when the io_context is torn down with handlers
    // still pending.
    ~PageSession() { LeavePlace(); }

    // The session must already be owned by a shared_ptr; from here each pending handler holds a
    // reference, and the session dies with the last of them. The config frame is queued before the
    // first read, so it precedes every reply.
    void Start(http::request<http::string_body> request) {
        auto& lowest = beast::get_lowest_layer(ws_);
        lowest.expires_never();  // the WebSocket's own deadlines from here on
        // A page needs a few kilobytes a second; a small send buffer keeps a page that stops
        // reading from holding much of the machine's memory, and shows it sooner.
        error_code ignored;  // a page gone already fails at its first read instead
        lowest.socket().set_option(asio::socket_base::send_buffer_size(16 * 1024), ignored);
        lowest.socket().set_option(tcp::no_delay(true), ignored);
        websocket::stream_base::timeout timeouts{};
        // Beast applies this limit to the closing handshake as well as to the upgrade, so a page
        // that never answers a close frame still ends.
        timeouts.handshake_timeout = limits_.closeDeadline;
        timeouts.idle_timeout = std::chrono::seconds(30);  // a ping then, and the end after 30 more
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        // A longer message fails the read with message_too_big, which Describe turns into "frame
        // too big".
        ws_.read_message_max(limits_.maxMessageBytes);
        ws_.auto_fragment(false);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& r) { r.set(http::field::server, "kelvo-web"); }));
        ws_.async_accept(request, [self = shared_from_this()](error_code ec) {
            if (ec)
                return self->Finish();
            self->Send(self->gw_.config, false);
            self->Read();
            self->Tick();
        });
    }

  private:
    // A request that has been counted in waiting_ and is owed one answer.
    struct Pending {
        std::string id;
        std::string request;
    };

    // One connection to a kind's port; one request at a time on it, as the protocol asks.
    struct Link {
        // A link connects once. After an error or a missed deadline it is dropped and never
        // reused, and Pump makes a new one if requests are waiting.
        explicit Link(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
        tcp::socket socket;
        asio::steady_timer timer;
        bool connected = false;
        bool busy = false;
        // Tells the failing operation's handler that our own deadline closed the socket, not the
        // server.
        bool timedOut = false;
        std::uint64_t asked = 0;  // which request the reply deadline is for
        Pending current;
        // Owned by the link because the asynchronous write refers to the bytes until it completes.
        std::string sent;
        std::string reply;
    };

    // Empties the buffer first, since async_read appends to it. Called once at the start and then
    // only at the end of OnRead, so there is never more than one read under way.
    void Read() {
        in_.consume(in_.size());
        ws_.async_read(
            in_, [self = shared_from_this()](error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(error_code ec) {
        if (ec) {
            // Ordinary endings are not logged here; Finish writes its own line for every page that
            // leaves.
            if (!closing_ && ec != websocket::error::closed && ec != asio::error::operation_aborted)
                gw_.Log("page " + peer_ + " closed: " + Describe(ec));
            return Finish();
        }
        if (closing_)
            return;
        // A complete message, whatever its content, restarts the count of unfinished bytes that
        // Tick checks.
        unfinishedBase_ = beast::get_lowest_layer(ws_).rate_policy().Received();
        if (!ws_.got_text())
            return CloseWith(websocket::close_code::unknown_data, "binary frames are not accepted");
        const std::string frame = beast::buffers_to_string(in_.data());
        const PageRequest r = ParsePageRequest(frame);
        if (!r.error.empty()) {
            // A malformed request was never added to waiting_, so it is answered with Send
            // directly; Answer would take one off the count.
            Send(r.id + " bad " + r.error, false);
        } else if (waiting_ >= limits_.maxWaiting) {
            return CloseWith(websocket::close_code::policy_error,
                             "too many requests waiting for replies");
        } else {
            ++waiting_;
            queues_[r.kind].push_back({r.id, r.request});
            Pump(r.kind);
        }
        // The steps above can close the session, for instance when a reply overruns the outgoing
        // limit, and then no further read may start.
        if (!closing_)
            Read();
    }

    static std::string Describe(error_code ec) {
        if (ec == websocket::error::message_too_big)
            return "frame too big";
        if (ec == beast::error::timeout)
            return "no answer to a ping";
        return ec.message();
    }

    // Gives the kind's waiting requests to its free connections, opening new ones up to the limit.
    void Pump(int kind) {
        auto& queue = queues_[kind];
        auto& links = links_[kind];
        const std::uint16_t port = gw_.options.ports[kind];
        if (port == 0) {
            while (!queue.empty()) {
                Answer(queue.front().id + " down not enabled in the settings");
                queue.pop_front();
            }
            return;
        }
        while (!queue.empty() && !closing_) {
            // A link that is still connecting is not free but does count towards the limit. With a
            // limit of 2 and three requests, the first two each open a link and the third waits
            // until a reply or a failure calls Pump again.
            auto free = std::find_if(links.begin(), links.end(),
                                     [](const auto& l) { return l->connected && !l->busy; });
            if (free == links.end() && links.size() >= limits_.connectionsPerKind)
                return;
            Pending next = std::move(queue.front());
            queue.pop_front();
            if (free != links.end()) {
                Ask(kind, *free, std::move(next));
            } else {
                links.push_back(std::make_shared<Link>(ws_.get_executor()));
                Connect(kind, links.back(), std::move(next));
            }
        }
    }

    // The request waits in link->current while the connection is made and moves on to Ask once it
    // stands. Marking the link busy keeps Pump from choosing it meanwhile.
    void Connect(int kind, const std::shared_ptr<Link>& link, Pending pending) {
        link->busy = true;
        link->current = std::move(pending);
        link->timedOut = false;
        link->timer.expires_after(limits_.connectDeadline);
        link->timer.async_wait([link](error_code ec) {
            // Cancelling the timer delivers an error here, so only a real expiry gets through, and
            // only while the connection is not yet made.
            if (!ec && !link->connected) {
                link->timedOut = true;
                link->socket.close(ec);
            }
        });
        const tcp::endpoint endpoint(gw_.server, gw_.options.ports[kind]);
        link->socket.async_connect(
            endpoint, [self = shared_from_this(), kind, link](error_code ec) {
                link->timer.cancel();
                if (self->closing_)
                    return;
                if (ec) {
                    const std::string where = self->gw_.options.host + ":" +
                                              std::to_string(self->gw_.options.ports[kind]);
                    // Closing the socket at the deadline reaches this handler as an aborted
                    // operation, so timedOut is asked first to give the page the true cause.
                    std::string why = link->timedOut ? "no answer from " + where
                                      : ec == asio::error::connection_refused
                                          ? "refused at " + where
                                          : ec.message() + " at " + where;
                    self->Drop(kind, link);
                    // The others of the kind would fail alike: tell the page now rather than one by
                    // one.
                    self->Answer(link->current.id + " down " + why);
                    auto& queue = self->queues_[kind];
                    while (!queue.empty()) {
                        self->Answer(queue.front().id + " down " + why);
                        queue.pop_front();
                    }
                    return;
                }
                link->connected = true;
                link->socket.set_option(tcp::no_delay(true), ec);
                // Ask takes the request by value, so it can be moved out of link->current and
                // stored back there.
                self->Ask(kind, link, std::move(link->current));
            });
    }

    // Sends one request and waits for its one reply. The deadline covers the write and the read
    // together.
    void Ask(int kind, const std::shared_ptr<Link>& link, Pending pending) {
        link->busy = true;
        link->timedOut = false;
        link->current = std::move(pending);
        link->sent = link->current.request;
        // The terminator marks the end of the request for the server; ParsePageRequest has already
        // refused texts with a NUL inside.
        link->sent.push_back('\0');
        link->timer.expires_after(limits_.replyDeadline);
        // A deadline that ran out just as its reply came must not end the next request.
        link->timer.async_wait([link, asked = ++link->asked](error_code ec) {
            // If the deadline of request 4 expires just as its reply is handled, its wait may
            // already be due to run without an error. Ask has by then raised asked to 5, so 5 == 4
            // fails and request 5 is left alone.
            if (!ec && link->busy && link->asked == asked) {
                // A late reply would be taken for the next request's: this connection is done.
                link->timedOut = true;
                link->socket.close(ec);
            }
        });
        asio::async_write(link->socket, asio::buffer(link->sent),
                          [self = shared_from_this(), kind, link](error_code ec, std::size_t) {
                              if (self->closing_)
                                  return;
                              if (ec)
                                  return self->Broken(kind, link, ec);
                              // The buffer may grow to 512 bytes; a reply with no NUL within that
                              // fails the read and goes to Broken.
                              asio::async_read_until(
                                  link->socket, asio::dynamic_buffer(link->reply, 512), '\0',
                                  [self, kind, link](error_code readError, std::size_t n) {
                                      if (self->closing_)
                                          return;
                                      if (readError)
                                          return self->Broken(kind, link, readError);
                                      link->timer.cancel();
                                      // n includes the NUL: for "42" and its terminator n is 3,
                                      // the value is the first 2 characters and 3 are erased.
                                      // Bytes read beyond the NUL stay in link->reply for the
                                      // check below.
                                      std::string value = link->reply.substr(0, n - 1);
                                      link->reply.erase(0, n);
                                      link->busy = false;
                                      // More than one reply to one request: the connection is out
                                      // of step.
                                      if (!link->reply.empty())
                                          self->Drop(kind, link);
                                      self->Answer(link->current.id + " ok " + value);
                                      // Puts the next waiting request on this link, or on a new
                                      // one if the link has just been dropped.
                                      self->Pump(kind);
                                  });
                          });
    }

    // Fails only the request on this link, then lets Pump serve those still waiting, over a new
    // connection if need be. A failed connect differs: there the kind's whole queue is answered at
    // once.
    void Broken(int kind, const std::shared_ptr<Link>& link, error_code ec) {
        link->timer.cancel();
        Drop(kind, link);
        // Tested before the error code, because our own closing of the socket also shows up as an
        // error. The page gets "none" for a missing reply and "down" for a lost connection.
        if (link->timedOut)
            Answer(link->current.id + " none");
        else if (ec == asio::error::eof || ec == asio::error::connection_reset)
            Answer(link->current.id + " down the server closed the connection");
        else
            Answer(link->current.id + " down " + ec.message());
        Pump(kind);
    }

    // The callers' handlers hold their own reference, so link->current can still be read
    // afterwards. Do not pass an element of links_ itself: std::remove moves the elements while
    // comparing them with link.
    void Drop(int kind, const std::shared_ptr<Link>& link) {
        error_code ignored;
        link->socket.close(ignored);
        auto& links = links_[kind];
        links.erase(std::remove(links.begin(), links.end(), link), links.end());
    }

    // Ends one counted request, so it must run exactly once for each; otherwise the maxWaiting
    // check in OnRead drifts.
    void Answer(const std::string& text) {
        --waiting_;
        Send(text, true);
    }

    void Send(const std::string& text, bool bounded) {
        if (closing_ || closed_)
            return;
        // Only the texts behind the one being written count. With a limit of 1000 and 900 queued,
        // a reply of 150 makes 1050 and closes the page. With no write under way a text is sent
        // whatever its size.
        if (writing_ && bounded && queuedBytes_ + text.size() > limits_.maxOutgoingBytes)
            return CloseWith(websocket::close_code::policy_error, "reader too slow");
        out_.push_back(text);
        if (writing_)
            queuedBytes_ += text.size();
        else
            Write();
    }

    // Beast allows one write at a time, and writing_ guards that. The buffer points into
    // out_.front(), which stays in place because pushing onto the back of a deque does not move
    // its elements.
    void Write() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(out_.front()),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                            self->writing_ = false;
                            if (ec)
                                return self->Finish();
                            self->out_.pop_front();
                            // CloseWith ran during this write and left the close frame to be sent
                            // now, after the whole reply.
                            if (self->closing_)
                                return self->SendClose();
                            if (!self->out_.empty()) {
                                // The next text becomes the one being written and so leaves the
                                // count of those behind it.
                                self->queuedBytes_ -= self->out_.front().size();
                                self->Write();
                            }
                        });
    }

    // Starts an orderly end. closing_ is set before anything is torn down, so that the link
    // handlers which still run see it and return. Later calls do nothing, so the first reason
    // stands.
    void CloseWith(websocket::close_code code, const std::string& reason) {
        if (closing_ || closed_)
            return;
        closing_ = true;
        // The WebSocket protocol leaves at most 123 bytes for the reason text, so keep new reasons
        // short.
        closeReason_ = websocket::close_reason(code, reason);
        gw_.Log("page " + peer_ + " closed: " + reason);
        // The reply being written stays until its write ends; the rest is dropped.
        out_.erase(writing_ && !out_.empty() ? out_.begin() + 1 : out_.begin(), out_.end());
        queuedBytes_ = 0;
        CloseLinks();
        if (!writing_)
            SendClose();
    }

    // Finish follows whether or not the page answers the close, so the error code is not looked
    // at.
    void SendClose() {
        ws_.async_close(closeReason_, [self = shared_from_this()](error_code) { self->Finish(); });
    }

    // Requires closing_ to be set already: the cancelled operations still call their handlers,
    // which would otherwise answer requests that are gone. The Link objects live on until those
    // handlers release them.
    void CloseLinks() {
        for (auto& links : links_) {
            for (auto& link : links) {
                error_code ignored;
                link->timer.cancel();
                link->socket.close(ignored);
            }
            links.clear();
        }
        for (auto& queue : queues_)
            queue.clear();
    }

    // A failed read, a failed write and the end of the close can all lead here; the first one does
    // the work. The connection slot is not returned here but when the session is destroyed.
    void Finish() {
        if (closed_)
            return;
        closed_ = true;
        closing_ = true;
        tick_.cancel();
        CloseLinks();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        LeavePlace();
        gw_.Log("page " + peer_ + " left");
    }

    // The page's place is free for another as soon as it has ended, not when the last of its
    // handlers has run.
    void LeavePlace() {
        // Both Finish and the destructor call this; the exchange makes sure the count goes down
        // once.
        if (std::exchange(counted_, false))
            --gw_.pages;
    }

    // Looks at what no read of ours completes on: a page that keeps sending without a frame ever
    // ending.
    void Tick() {
        // Setting the timer again from its own handler keeps the check going until Finish cancels
        // it or closing_ is seen.
        tick_.expires_after(std::chrono::milliseconds(100));
        tick_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->closing_)
                return;
            const std::size_t received =
                beast::get_lowest_layer(self->ws_).rate_policy().Received();
            // The count includes frame headers and pings. With limits of 1000 unfinished bytes and
            // 100 per message, a base of 5000 allows up to 6100 received; 6101 closes the page.
            if (received - self->unfinishedBase_ >
                self->limits_.maxUnfinishedBytes + self->limits_.maxMessageBytes)
                return self->CloseWith(websocket::close_code::policy_error,
                                       "too much data without a complete frame");
            self->Tick();
        });
    }

    WebGateway::Impl& gw_;
    const WebLimits& limits_;
    websocket::stream<Stream> ws_;
    ConnectionSlot slot_;
    asio::steady_timer tick_;
    beast::flat_buffer in_;
    std::string peer_;
    std::deque<std::string> out_;  // front: being written
    std::size_t queuedBytes_ = 0;  // behind the front
    bool writing_ = false;
    // Set from the moment the end is decided: no more requests are taken and no more replies
    // queued. closed_ follows when the socket is closed, and implies closing_.
    bool closing_ = false;
    bool closed_ = false;
    bool counted_ = true;
    websocket::close_reason closeReason_;
    // Requests of all kinds that are queued or on a link, not yet answered.
    std::size_t waiting_ = 0;
    std::size_t unfinishedBase_ = 0;
    std::array<std::deque<Pending>, kPanelKindCount> queues_;
    std::array<std::vector<std::shared_ptr<Link>>, kPanelKindCount> links_;
};

// One HTTP connection: the page's files, or the upgrade to a page's WebSocket.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    // Takes its connection place here; Accept has compared the count with the limit just before.
    HttpConnection(WebGateway::Impl& gateway, tcp::socket socket)
        : gw_(gateway), stream_(std::move(socket)), slot_(gateway.connections), buffer_(8192) {}

    // A Beast parser handles a single message, so each request gets a new one. buffer_ is kept, as
    // it may already hold the start of the next request. The deadline also bounds how long a
    // kept-alive connection may sit idle.
    void Read() {
        parser_.emplace();
        parser_->header_limit(8192);
        parser_->body_limit(1024);
        stream_.expires_after(gw_.options.limits.httpDeadline);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](error_code ec, std::size_t) { self->OnRequest(ec); });
    }

  private:
    void OnRequest(error_code ec) {
        if (ec == http::error::end_of_stream)
            return Close();
        if (ec) {
            // Garbage or a request too large: say so once if the connection still takes it.
            if (ec != beast::error::timeout && ec != asio::error::operation_aborted &&
                ec != asio::error::connection_reset)
                return Respond(http::status::bad_request, "text/plain", "bad request\n", false);
            return Close();
        }
        auto request = parser_->release();
        const std::string target(request.target());
        if (websocket::is_upgrade(request)) {
            if (target != "/ws")
                return Respond(http::status::not_found, "text/plain", "no such endpoint\n", false);
            if (gw_.pages >= gw_.options.limits.maxPages)
                return Respond(http::status::service_unavailable, "text/plain",
                               "too many pages open\n", false);
            // Stream and slot are moved out, so nothing here may use stream_ afterwards. This
            // object goes once its read handler is done.
            auto page = std::make_shared<PageSession>(gw_, std::move(stream_), std::move(slot_));
            return page->Start(std::move(request));
        }
        const bool keepAlive = request.keep_alive();
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return Respond(http::status::method_not_allowed, "text/plain", "GET only\n", keepAlive);
        head_ = request.method() == http::verb::head;
        // Drops the query, so "/index.html?v=2" finds "/index.html". Names are looked up only
        // among the files loaded at the start and are not percent-decoded.
        const std::string path = target.substr(0, target.find('?'));
        const auto file = gw_.files.find(path == "/" ? "/index.html" : path);
        if (file == gw_.files.end())
            return Respond(http::status::not_found, "text/plain", "not found\n", keepAlive);
        Respond(http::status::ok, file->second.type, file->second.body, keepAlive);
    }

    // The response is a member because the write refers to it until it completes; it is reset
    // first, since a kept-alive connection uses it again.
    void Respond(http::status status, const std::string& type, const std::string& body,
                 bool keepAlive) {
        response_ = {};
        response_.result(status);
        response_.version(11);
        response_.set(http::field::server, "kelvo-web");
        response_.set(http::field::content_type, type);
        // The page is small and changes with the program: always ask for it afresh.
        response_.set(http::field::cache_control, "no-cache");
        response_.keep_alive(keepAlive);
        response_.body() = head_ ? std::string() : body;
        response_.prepare_payload();
        // A HEAD answer has no body but must state the length a GET would have. prepare_payload
        // has just worked out the length from the empty body, so the real one is set after it.
        if (head_)
            response_.content_length(body.size());
        stream_.expires_after(gw_.options.limits.httpDeadline);
        http::async_write(stream_, response_,
                          [self = shared_from_this(), keepAlive](error_code ec, std::size_t) {
                              if (ec || !keepAlive)
                                  return self->Close();
                              // Cleared so that a bad request that fails before its method is
                              // known is answered with a body.
                              self->head_ = false;
                              self->Read();
                          });
    }

    // Shutting down the sending side first marks the end of the data for the client; errors are
    // ignored because the peer may already have gone.
    void Close() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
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

void WebGateway::Impl::Accept() {
    acceptor->async_accept(*io, [this](error_code ec, tcp::socket socket) {
        // Reached when the acceptor is closed or its wait cancelled; returning without another
        // Accept ends the chain.
        if (ec == asio::error::operation_aborted || !acceptor->is_open())
            return;
        if (ec) {
            // Out of descriptors, say: try again shortly rather than spin.
            acceptRetry.emplace(*io);
            acceptRetry->expires_after(std::chrono::milliseconds(100));
            acceptRetry->async_wait([this](error_code waitError) {
                if (!waitError)
                    Accept();
            });
            return;
        }
        // Beyond the limit the socket is closed without an HTTP answer, and accepting goes on.
        if (connections >= options.limits.maxConnections) {
            error_code ignored;
            socket.close(ignored);
        } else {
            // The temporary pointer is enough: Read's handler takes a reference that keeps the
            // connection alive.
            std::make_shared<HttpConnection>(*this, std::move(socket))->Read();
        }
        Accept();
    });
}

// Throws if index.html is missing or the host cannot be resolved. It opens no port; that is left
// to Listen.
WebGateway::WebGateway(WebOptions options, CloseLog log) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->log = std::move(log);
    auto& o = impl_->options;

    namespace fs = std::filesystem;
    std::error_code fsError;
    if (!fs::is_regular_file(fs::path(o.pageDirectory) / "index.html", fsError))
        throw std::runtime_error("no index.html in the page directory '" + o.pageDirectory + "'");
    // Takes regular files of the top level only and reads them once, so a change on disk shows
    // after a new gateway is built.
    for (const auto& entry : fs::directory_iterator(o.pageDirectory)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        impl_->files["/" + entry.path().filename().string()] = {ContentType(entry.path()),
                                                                bytes.str()};
    }

    error_code ec;
    asio::ip::tcp::resolver resolver(*impl_->io);
    // Asks for IPv4 addresses and uses the first result for the gateway's whole life. The service
    // is left empty because each kind's port is added when a link connects.
    const auto results = resolver.resolve(tcp::v4(), o.host, "", ec);
    if (ec || results.empty())
        throw std::runtime_error("cannot find the server's host '" + o.host + "': " + ec.message());
    impl_->server = results.begin()->endpoint().address();

    // Joins the names with commas: "rpm" and "link" at a rate of 10 give "config show=rpm,link
    // rate=10". With no names, show= is followed directly by the space.
    std::string show;
    for (const auto& name : o.show)
        show += (show.empty() ? "" : ",") + name;
    std::ostringstream config;
    config << "config show=" << show << " rate=" << o.rate;
    impl_->config = config.str();
}

WebGateway::~WebGateway() {
    // The io_context goes first: it destroys the handlers that still hold connections while the
    // rest of the gateway they point to is still there.
    impl_->acceptRetry.reset();
    // The acceptor and the retry timer belong to the io_context and so must be gone before it is
    // destroyed.
    impl_->acceptor.reset();
    impl_->io.reset();
}

// Returns the port actually bound, which matters when httpPort is 0 and the system picks one.
std::uint16_t WebGateway::Listen() {
    auto& o = impl_->options;
    error_code ec;
    const auto address = asio::ip::make_address(o.httpAddress, ec);
    if (ec)
        throw std::runtime_error("bad address to serve the page on: '" + o.httpAddress + "'");
    // Built locally and moved into place only when every step has worked, so a failed Listen
    // leaves no half-open acceptor for Run to find.
    tcp::acceptor acceptor(*impl_->io);
    const tcp::endpoint endpoint(address, o.httpPort);
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the one before it succeeded, so ec keeps the first failure for the
    // message.
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("cannot serve on " + o.httpAddress + ":" +
                                 std::to_string(o.httpPort) + ": " + ec.message());
    impl_->acceptor.emplace(std::move(acceptor));
    return impl_->acceptor->local_endpoint().port();
}

// Blocks until Stop, and calls Listen itself if that has not been done.
void WebGateway::Run() {
    if (!impl_->acceptor)
        Listen();
    impl_->Accept();
    for (;;) {
        try {
            // An exception from a handler leaves the io_context usable, so run can be entered
            // again without a restart. A normal return ends the loop.
            impl_->io->run();
            return;
        } catch (const std::exception& e) {
            // One connection's fault never ends the others: say so and serve on.
            impl_->Log(std::string("error: ") + e.what());
        }
    }
}

// Asio lets stop be called from another thread. Handlers still pending are not run; they are
// destroyed with the io_context.
void WebGateway::Stop() {
    impl_->io->stop();
}

}  // namespace kelvo::web
