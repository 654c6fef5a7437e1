// TLiveServer's transports: the first bytes that decide between lines and HTTP, the HTTP request
// and its WebSocket handshake, lines in and out, frames in and out, and the bye of a close.
#include "live/LiveServerImpl.h"

#include <algorithm>

namespace kelvo::live {

namespace {

// An HTTP request head is small; a body is only ever read to be refused.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// A longer body makes the read fail, and OnRequest answers that with 400.
constexpr std::uint64_t kBodyLimit = 4 * 1024;
// The largest WebSocket message read at all: what is longer closes the connection; what is
// longer than a line but below this is refused and skipped.
constexpr std::size_t kFrameLimit = 64 * 1024;
// A close frame's reason holds at most 123 bytes.
constexpr std::size_t kCloseReasonLimit = 123;

// What a page may do: its own scripts and styles (no inline script, no eval), its own images and
// fonts (and data: images, which a canvas or an SVG may make), and talk to this port only (ws:
// and wss: are listed because some browsers do not count a WebSocket to the same host as
// 'self'). No frames, no forms, no plugins, and no page elsewhere may frame it.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self' ws: wss:; manifest-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// The target without its query string (a page may add one to pass a setting to its script).
template <typename TText>
std::string_view View(const TText& text) {
    // The result only points into text, so it must not outlive the request or field it came from.
    return {text.data(), text.size()};
}

// "/NAME?x=1" gives "/NAME"; without a '?' find returns npos and substr keeps the whole target.
std::string_view PathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// Takes off one LF and a CR directly before it: "a\r\n" gives "a", while "a\r" stays as it is
// because its CR is not followed by LF.
std::string_view StripLineEnd(std::string_view text) {
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
    }
    return text;
}

}  // namespace

// The read adds to what Inbound already holds, so each round of OnSniffed judges all the bytes so
// far. The captured conn keeps the connection and its buffer alive until the read completes.
void TLiveServer::TImpl::Sniff(const TConnectionPtr& conn) {
    conn->Lowest().async_read_some(
        conn->Inbound.prepare(kReadChunk),
        [this, conn](const ErrorCode& ec, std::size_t bytes) { OnSniffed(conn, ec, bytes); });
}

void TLiveServer::TImpl::OnSniffed(const TConnectionPtr& conn, const ErrorCode& ec,
                                   std::size_t bytes) {
    // The connection may have been given up while the read was pending; its completion must then
    // do nothing more.
    if (conn->Phase != TPhase::Sniffing) {
        return;
    }
    Guarded(conn, [&] {
        conn->Inbound.commit(bytes);
        const auto data = conn->Inbound.cdata();
        const std::string_view seen(static_cast<const char*>(data.data()), data.size());
        TFirstBytes kind = SniffFirstBytes(seen);
        if (ec && kind == TFirstBytes::Undecided) {
            // Gone before it said what it is: a lines client that sent a few bytes and left
            // still has them delivered; one that sent nothing was never anyone's.
            kind = seen.empty() ? TFirstBytes::Undecided : TFirstBytes::Lines;
            if (kind == TFirstBytes::Undecided) {
                CloseNow(conn, ErrorReason(ec));
                return;
            }
        }
        // An undecided buffer below 4096 bytes gets one more read of at most 4096, so it ends at
        // 8191 bytes or fewer, still under kHeaderLimit when the parser takes it over.
        if (kind == TFirstBytes::Undecided && seen.size() >= kReadChunk) {
            // A request line this long may still be one; Beast's bounds answer it.
            kind = TFirstBytes::Http;
        }
        // An undecided start counts as a head too, so a client that trickles its request line
        // takes one of its address's places from its first bytes on.
        if (kind != TFirstBytes::Lines && !StartHead(*conn)) {
            // One more slow head of an address that has its fill: not a word, it reads none.
            CloseNow(conn, "too many pending requests");
            return;
        }
        switch (kind) {
            case TFirstBytes::Undecided:
                Sniff(conn);
                return;
            case TFirstBytes::Http:
                conn->Phase = TPhase::Http;
                // Inbound is left unconsumed: the parser must see the sniffed bytes first, since
                // they are the start of the request line.
                ReadRequest(conn);
                return;
            case TFirstBytes::Lines:
                // An earlier undecided round may have counted this connection as a pending head.
                SetHeadPending(*conn, false);
                // seen points into Inbound, so its bytes are copied before consume gives them up.
                conn->Pending.assign(seen);
                conn->Inbound.consume(seen.size());
                // With an error there is nothing more to read: DeliverLines then hands over what
                // has arrived, the unfinished last line included, and closes instead of starting a
                // read.
                conn->PeerEnded = static_cast<bool>(ec);
                OpenLines(conn);
                return;
        }
    });
}

// Each request needs a fresh parser, and emplace destroys the previous request, so no reference
// into that one may be used after this. Inbound is kept: bytes of a next request that came along
// with the last one are parsed first.
void TLiveServer::TImpl::ReadRequest(const TConnectionPtr& conn) {
    conn->Request.emplace();
    conn->Request->header_limit(kHeaderLimit);
    conn->Request->body_limit(kBodyLimit);
    http::async_read(conn->Socket, conn->Inbound, *conn->Request,
                     [this, conn](const ErrorCode& ec, std::size_t) { OnRequest(conn, ec); });
}

// Sorts the outcome in a fixed order: a connection that ended is closed without an answer, a
// malformed or oversized request gets 400, then the Host check runs before any routing so that
// pages and upgrades both pass through it.
void TLiveServer::TImpl::OnRequest(const TConnectionPtr& conn, const ErrorCode& ec) {
    if (conn->Phase != TPhase::Http) {
        return;
    }
    Guarded(conn, [&] {
        // A peer that leaves between requests ends here. One that leaves in the middle of a head
        // gives Beast's partial_message instead, which takes the 400 path below.
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
            CloseNow(conn, ErrorReason(ec));
            return;
        }
        // The wait for this request is over whether it parsed or not, so its place is given back
        // before an answer is written.
        SetHeadPending(*conn, false);
        if (ec) {
            // Over the bounds or no HTTP after all: answered, never read as lines.
            AnswerHttp(conn, http::status::bad_request);
            return;
        }
        const auto& request = conn->Request->get();
        const auto host = request.find(http::field::host);
        // A request without a Host header is refused like one with a foreign name.
        if (host == request.end() || !HostIsThisMachine(View(host->value()), machine_)) {
            // A name that is not this machine's reached us only by being pointed here.
            AnswerHttp(conn, http::status::misdirected_request,
                       "this server answers to the addresses and names of its own machine only\n");
            return;
        }
        const bool fetch =
            request.method() == http::verb::get || request.method() == http::verb::head;
        // The target must match exactly: an upgrade at "/live?x=1" ends in 404, and a plain GET of
        // "/live" is looked up as a page. Any method but GET and HEAD gets 404 as well.
        if (websocket::is_upgrade(request) && request.target() == "/live") {
            AcceptWebSocket(conn);
        } else if (fetch && !websocket::is_upgrade(request)) {
            ServePage(conn);
        } else {
            AnswerHttp(conn, http::status::not_found);
        }
    });
}

// The answer is kept in the connection because async_write reads from it until it completes. An
// empty text stands for the status's usual phrase, so 404 sends "Not Found" and a line end.
void TLiveServer::TImpl::AnswerHttp(const TConnectionPtr& conn, http::status status,
                                    std::string_view text) {
    const unsigned version = conn->Request && conn->Request->get().version() == 10 ? 10 : 11;
    conn->Answer.emplace(status, version);
    conn->Answer->set(http::field::content_type, "text/plain; charset=utf-8");
    conn->Answer->set(http::field::connection, "close");
    conn->Answer->set("X-Content-Type-Options", "nosniff");
    conn->Answer->body() =
        text.empty() ? std::string(http::obsolete_reason(status)) + "\n" : std::string(text);
    // Derives Content-Length from the body, so it must come after the body is set.
    conn->Answer->prepare_payload();
    conn->Writing = true;
    conn->LastProgress = Clock::now();
    // The write's error is not looked at: the connection ends after an error answer whether it
    // arrived or not.
    http::async_write(conn->Socket, *conn->Answer, [this, conn](const ErrorCode&, std::size_t) {
        if (conn->Phase != TPhase::Http) {
            return;
        }
        Answered(conn, false);
    });
}

void TLiveServer::TImpl::ServePage(const TConnectionPtr& conn) {
    const auto& request = conn->Request->get();
    // Stays as it is when no folder is served, which makes every page request a 404.
    TPageMiss miss = TPageMiss::NoSuchPage;
    std::optional<TPageFile> page;
    if (PagesFolder) {
        page = PagesFolder->Find(PathOf(View(request.target())), &miss);
    }
    if (!page) {
        AnswerHttp(conn, miss == TPageMiss::TooLarge ? http::status::payload_too_large
                                                     : http::status::not_found);
        return;
    }
    ++conn->Requests;
    // Requests already includes this one. With a limit of 100, answers 1 to 99 may keep the
    // connection and the 100th says it closes.
    const bool keepAlive = request.keep_alive() && conn->Requests < limits_.KeepAliveRequests;
    const bool head = request.method() == http::verb::head;
    conn->Answer.emplace(http::status::ok, request.version());
    auto& answer = *conn->Answer;
    answer.set(http::field::content_type, std::string(page->Type));
    // Always asked again: a page edited while the server runs is seen at the next load.
    answer.set(http::field::cache_control, "no-cache");
    answer.set("X-Content-Type-Options", "nosniff");
    answer.set("Content-Security-Policy", std::string(kPagePolicy));
    answer.set("Referrer-Policy", "no-referrer");
    // Writes the Connection header that fits the answer's version, so the version must be set
    // before: HTTP/1.0 has to name keep-alive, HTTP/1.1 has to name close.
    answer.keep_alive(keepAlive);
    if (head) {
        // A HEAD answer states the length a GET would have, but carries no body.
        answer.content_length(page->Body.size());
    } else {
        answer.body() = std::move(page->Body);
        answer.prepare_payload();
    }
    conn->Writing = true;
    conn->LastProgress = Clock::now();
    http::async_write(conn->Socket, answer,
                      [this, conn, keepAlive](const ErrorCode& ec, std::size_t) {
                          if (conn->Phase != TPhase::Http) {
                              return;
                          }
                          // A failed write ends the connection even if the answer promised to keep
                          // it.
                          Guarded(conn, [&] { Answered(conn, keepAlive && !ec); });
                      });
}

// Either ends the connection, Finish first and then Linger on its socket, or starts the next round
// through ReadRequest. A stopping server takes no further request.
void TLiveServer::TImpl::Answered(const TConnectionPtr& conn, bool keepAlive) {
    conn->Writing = false;
    if (!keepAlive || stopping_) {
        Finish(conn, "answered");
        Linger(conn);
        return;
    }
    // Frees the page's body now instead of holding it through the wait for the next request.
    conn->Answer.reset();
    // Waiting for the next request takes a pending-head place. When the address has none left, the
    // connection is closed although the answer said keep-alive; HTTP lets a server close an idle
    // connection.
    if (!StartHead(*conn)) {
        Finish(conn, "answered");
        Linger(conn);
        return;
    }
    ReadRequest(conn);
}

// Moves the socket into the WebSocket stream, so from here on Socket is no longer usable and
// Lowest() gives the stream's own. The options are set before async_accept, because the handshake
// already runs under them. Request stays until the completion, which reads Host and Origin from
// it.
void TLiveServer::TImpl::AcceptWebSocket(const TConnectionPtr& conn) {
    conn->Phase = TPhase::Handshake;
    const auto& request = conn->Request->get();
    conn->Ws.emplace(std::move(conn->Socket));
    // Beast's suggested server settings bring an idle timeout with keep-alive pings; only the
    // handshake time is replaced.
    websocket::stream_base::timeout timeouts =
        websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = greetingLimit_;
    conn->Ws->set_option(timeouts);
    conn->Ws->read_message_max(kFrameLimit);
    // Sends each message as a single frame, whatever its length.
    conn->Ws->auto_fragment(false);
    conn->Ws->async_accept(request, [this, conn](const ErrorCode& ec) {
        if (conn->Phase != TPhase::Handshake) {
            return;
        }
        Guarded(conn, [&] {
            if (ec) {
                // Beast has answered a bad upgrade itself.
                CloseNow(conn, ErrorReason(ec));
                return;
            }
            const auto& head = conn->Request->get();
            TPeerInfo info;
            info.Id = conn->Id;
            info.Address = conn->Address;
            info.Transport = TTransport::WebSocket;
            const auto host = head.find(http::field::host);
            const auto origin = head.find(http::field::origin);
            info.Host = host == head.end() ? std::string() : std::string(host->value());
            info.Origin = origin == head.end() ? std::string() : std::string(origin->value());
            // Whether an Origin was sent is passed separately, because a missing one and an empty
            // one both leave info.Origin empty.
            info.LocalPage =
                IsLocalPage(info.Host, info.Origin, origin != head.end(), Port, machine_);
            // head, host and origin refer into Request, so it is dropped only after info has its
            // own copies.
            conn->Request.reset();
            conn->Inbound.clear();
            conn->Phase = TPhase::WebSocket;
            // Set before the call: if Opened raises, Guarded closes the connection and the handler
            // still gets its Closed.
            conn->Opened = true;
            handler_.Opened(info);
            ReadFrame(conn);
        });
    });
}

// Delivers before any read is started, because Pending already holds the sniffed bytes and they
// may contain whole lines. Runs inside OnSniffed's Guarded, which catches what the handler raises.
void TLiveServer::TImpl::OpenLines(const TConnectionPtr& conn) {
    SetHeadPending(*conn, false);
    conn->Phase = TPhase::Lines;
    conn->Opened = true;
    TPeerInfo info;
    info.Id = conn->Id;
    info.Address = conn->Address;
    info.Transport = TTransport::Lines;
    handler_.Opened(info);
    DeliverLines(conn);
}

void TLiveServer::TImpl::ReadLines(const TConnectionPtr& conn) {
    conn->Reading = true;
    conn->Socket.async_read_some(
        asio::buffer(conn->Chunk),
        [this, conn](const ErrorCode& ec, std::size_t bytes) { OnLinesRead(conn, ec, bytes); });
}

void TLiveServer::TImpl::OnLinesRead(const TConnectionPtr& conn, const ErrorCode& ec,
                                     std::size_t bytes) {
    conn->Reading = false;
    if (conn->Phase != TPhase::Lines || conn->Closing) {
        return;
    }
    Guarded(conn, [&] {
        // The end of the stream is not treated as a failure: lines still in Pending are delivered
        // first, and DeliverLines closes afterwards. Any other error closes at once.
        conn->Pending.append(conn->Chunk.data(), bytes);
        if (ec == asio::error::eof) {
            conn->PeerEnded = true;
        } else if (ec) {
            CloseNow(conn, ErrorReason(ec));
            return;
        }
        DeliverLines(conn);
    });
}

// Hands over the whole lines in Pending, then pauses, closes or reads on. The handler may close
// the connection during any call, so the state is checked again before each line. Pending is not
// changed inside the loop, since rest and line point into it; taken counts what to erase
// afterwards.
void TLiveServer::TImpl::DeliverLines(const TConnectionPtr& conn) {
    std::size_t taken = 0;
    const auto stillOpen = [&] { return conn->Phase == TPhase::Lines && !conn->Closing; };
    while (stillOpen() && !conn->Paused) {
        const std::string_view rest = std::string_view(conn->Pending).substr(taken);
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            // No line's end yet: what waits must still fit a line (its CR may come before LF).
            const bool overLong = rest.size() > kLineLimit + 1 ||
                                  (rest.size() == kLineLimit + 1 && rest.back() != '\r');
            if (overLong) {
                // Reports a long line once, however many reads it spans; its later pieces are
                // dropped silently, so Pending does not grow with it.
                if (!conn->Skipping) {
                    conn->Skipping = true;
                    handler_.Refused(conn->Id, false);
                }
                taken = conn->Pending.size();
            }
            break;
        }
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Counted before the handler is called: a line for which Message returns false has been
        // taken and is not offered again.
        taken += end + 1;
        if (conn->Skipping) {
            // The end of a line already refused.
            conn->Skipping = false;
        } else if (line.size() > kLineLimit) {
            handler_.Refused(conn->Id, false);
        } else if (!handler_.Message(conn->Id, line)) {
            conn->Paused = true;
        }
    }
    if (conn->Phase != TPhase::Lines) {
        return;
    }
    conn->Pending.erase(0, taken);
    // While paused, the remaining lines stay in Pending and no read starts. A peer's end already
    // seen also waits, so those lines are not lost to the close.
    if (conn->Paused || conn->Closing) {
        return;
    }
    if (conn->PeerEnded) {
        // The last line may lack its LF.
        if (!conn->Pending.empty() && !conn->Skipping) {
            // Moved out first and then cleared, because a moved-from string has no specified
            // content.
            const std::string last = std::move(conn->Pending);
            conn->Pending.clear();
            if (last.size() - (last.back() == '\r' ? 1 : 0) > kLineLimit) {
                handler_.Refused(conn->Id, false);
            } else {
                // The added LF lets StripLineEnd drop a trailing CR too: "abc\r" arrives as "abc".
                // The temporary string lives until Message returns, and the result is ignored
                // because nothing follows.
                handler_.Message(conn->Id, StripLineEnd(last + "\n"));
            }
            if (conn->Phase != TPhase::Lines) {
                return;
            }
        }
        CloseNow(conn, "closed by peer");
        return;
    }
    // Chunk serves one read at a time; a second one would write into the same buffer.
    if (!conn->Reading) {
        ReadLines(conn);
    }
}

// Beast allows one read at a time on a stream. The checks here let callers ask for the next frame
// without looking at the state themselves: a paused or closed connection simply stops reading.
void TLiveServer::TImpl::ReadFrame(const TConnectionPtr& conn) {
    if (conn->Reading || conn->Paused || conn->Closing || conn->Phase != TPhase::WebSocket) {
        return;
    }
    conn->Reading = true;
    // async_read appends to the buffer, so the last message must go first or the two would run
    // together.
    conn->Inbound.clear();
    conn->Ws->async_read(conn->Inbound,
                         [this, conn](const ErrorCode& ec, std::size_t) { OnFrame(conn, ec); });
}

void TLiveServer::TImpl::OnFrame(const TConnectionPtr& conn, const ErrorCode& ec) {
    conn->Reading = false;
    if (conn->Phase != TPhase::WebSocket) {
        return;
    }
    Guarded(conn, [&] {
        if (ec) {
            CloseNow(conn, ErrorReason(ec));
            return;
        }
        if (conn->Closing) {
            return;
        }
        const auto data = conn->Inbound.cdata();
        // text points into Inbound and holds only until the next ReadFrame clears it. The line end
        // is taken off before measuring, so 1024 bytes plus CR LF, a frame of 1026, still passes.
        const std::string_view text =
            StripLineEnd(std::string_view(static_cast<const char*>(data.data()), data.size()));
        if (!conn->Ws->got_text()) {
            handler_.Refused(conn->Id, true);
        } else if (text.size() > kLineLimit) {
            handler_.Refused(conn->Id, false);
        } else if (!handler_.Message(conn->Id, text)) {
            conn->Paused = true;
        }
        ReadFrame(conn);
    });
}

// Output runs as a cycle: take a chunk, write it, and come back here from the write's completion
// until the handler has nothing left. It must not be entered while a write is under way, because
// Out and the front of Frames are being read by it.
void TLiveServer::TImpl::PumpOutput(const TConnectionPtr& conn) {
    if (conn->Phase != TPhase::Lines && conn->Phase != TPhase::WebSocket) {
        return;
    }
    std::string text = handler_.TakeOutput(conn->Id, kWriteChunk);
    if (conn->Phase != TPhase::Lines && conn->Phase != TPhase::WebSocket) {
        // The handler closed it (Stop) while giving output.
        return;
    }
    if (text.empty()) {
        conn->Writing = false;
        // The bye goes only once the handler's output has run dry, so it comes last.
        if (conn->Closing) {
            SendBye(conn);
        }
        return;
    }
    // The stall clock starts when output begins after idle time. Later chunks do not reset it
    // here; only completed writes move it on.
    if (!conn->Writing) {
        conn->LastProgress = Clock::now();
        conn->Writing = true;
    }
    if (conn->Phase == TPhase::Lines) {
        conn->Out = std::move(text);
        conn->OutDone = 0;
        WriteLines(conn);
        return;
    }
    std::string_view rest(text);
    // "a\nb\n" becomes the two frames "a" and "b". Each is a copy, because text is gone when this
    // method returns.
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        conn->Frames.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    WriteFrame(conn);
}

// Writes with async_write_some so that each part the socket accepts counts as progress. If 5000 of
// 16384 bytes go out, the next call starts at 5000 with 11384 left, and a slow client that still
// reads is not taken for a stalled one.
void TLiveServer::TImpl::WriteLines(const TConnectionPtr& conn) {
    conn->Socket.async_write_some(
        asio::buffer(conn->Out.data() + conn->OutDone, conn->Out.size() - conn->OutDone),
        [this, conn](const ErrorCode& ec, std::size_t bytes) {
            if (conn->Phase != TPhase::Lines) {
                return;
            }
            Guarded(conn, [&] {
                if (ec) {
                    CloseNow(conn, ErrorReason(ec));
                    return;
                }
                conn->OutDone += bytes;
                conn->LastProgress = Clock::now();
                if (conn->OutDone < conn->Out.size()) {
                    WriteLines(conn);
                } else {
                    PumpOutput(conn);
                }
            });
        });
}

// Sends one frame at a time, as Beast allows a single write on a stream. The front frame stays in
// the queue until its write completes, because the buffer points at it; progress counts per whole
// frame.
void TLiveServer::TImpl::WriteFrame(const TConnectionPtr& conn) {
    if (conn->Frames.empty()) {
        PumpOutput(conn);
        return;
    }
    conn->Ws->text(true);
    conn->Ws->async_write(asio::buffer(conn->Frames.front()),
                          [this, conn](const ErrorCode& ec, std::size_t) {
                              if (conn->Phase != TPhase::WebSocket) {
                                  return;
                              }
                              Guarded(conn, [&] {
                                  if (ec) {
                                      CloseNow(conn, ErrorReason(ec));
                                      return;
                                  }
                                  conn->Frames.pop_front();
                                  conn->LastProgress = Clock::now();
                                  WriteFrame(conn);
                              });
                          });
}

// PumpOutput calls this when nothing is left to write, so Out is free for the last message.
// Writing and LastProgress are set again so that the bye counts as pending output too.
void TLiveServer::TImpl::SendBye(const TConnectionPtr& conn) {
    conn->Writing = true;
    conn->LastProgress = Clock::now();
    const std::string reason = conn->CloseReason;
    if (conn->Phase == TPhase::Lines) {
        conn->Out = "bye " + reason + "\n";
        conn->OutDone = 0;
        asio::async_write(conn->Socket, asio::buffer(conn->Out),
                          [this, conn](const ErrorCode& ec, std::size_t) {
                              if (conn->Phase != TPhase::Lines) {
                                  return;
                              }
                              const bool sent = !ec;
                              // The handler is told first in both cases. After a sent bye the
                              // socket lingers so that the bytes can arrive; after an error it is
                              // closed directly.
                              Finish(conn, conn->CloseReason);
                              if (sent) {
                                  Linger(conn);
                              } else {
                                  ErrorCode ignored;
                                  conn->Socket.close(ignored);
                              }
                          });
        return;
    }
    // No LF here: the frame itself marks the end of the message.
    conn->Out = "bye " + reason;
    conn->Ws->text(true);
    conn->Ws->async_write(asio::buffer(conn->Out), [this, conn](const ErrorCode& ec, std::size_t) {
        if (conn->Phase != TPhase::WebSocket) {
            return;
        }
        Finish(conn, conn->CloseReason);
        if (ec) {
            ErrorCode ignored;
            conn->Ws->next_layer().close(ignored);
            return;
        }
        // Beast waits for the peer's close frame within its handshake time, then ends the TCP
        // connection; the handler is done with the peer already.
        websocket::close_reason why(websocket::close_code::normal);
        why.reason = conn->CloseReason.substr(0, kCloseReasonLimit);
        // The captured conn keeps the stream alive until the closing handshake ends, as Finish has
        // already let the connection go.
        conn->Ws->async_close(why, [conn](const ErrorCode&) {
            ErrorCode ignored;
            conn->Ws->next_layer().close(ignored);
        });
    });
}

}  // namespace kelvo::live
