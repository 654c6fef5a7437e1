// kelvo-web's gateway: serves the instrument page over HTTP and relays the page's requests, sent
// over a WebSocket at /ws, to a KELVO Server's panel ports as an ordinary panel would ask them.
// The server gains nothing: every value comes through the public panel protocol.
//
// The page's side of the WebSocket, one text frame each way:
//   page -> gateway   "ID KIND REQUEST"   ID: 1 to 9 digits, KIND: a settings section name
//                                         ("ALTIMETER", any case), REQUEST: "offset,size,type"
//   gateway -> page   "ID ok VALUE"       the server's reply
//                     "ID none"           no reply within the reply deadline
//                     "ID down TEXT"      the kind's port could not be reached (TEXT says why)
//                     "ID bad TEXT"       the frame was not a request ("-" when it had no ID)
//                     "config show=a,b,.. rate=HZ"  once, first, what the page is to show
//
// Threads: everything runs on the one thread that calls Run(); Stop() and Port() may be called
// from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "settings/PanelCatalogue.h"

namespace kelvo::web {

// Limits that keep every buffer and queue of the gateway bounded, whatever a page sends.
struct WebLimits {
    std::size_t MaxMessageBytes = 1024;  // one page frame
    // Bytes received without a complete frame: endless fragments, or pings in place of frames.
    std::size_t MaxUnfinishedBytes = 16 * 1024;
    std::size_t MaxWaiting = 256;  // a page's requests not answered yet
    // Replies queued behind the one being written: beyond this the page does not read.
    std::size_t MaxOutgoingBytes = 16 * 1024;
    std::size_t MaxPages = 256;          // WebSocket pages at once
    std::size_t MaxConnections = 1024;   // HTTP and WebSocket connections at once
    std::size_t ConnectionsPerKind = 4;  // a page's connections to one kind's port
    std::chrono::milliseconds ReplyDeadline{1500};
    // Two resends of a connection request that was dropped (a full listening queue) fit in.
    std::chrono::milliseconds ConnectDeadline{4000};
    std::chrono::milliseconds HttpDeadline{15000};  // to receive one HTTP request
    std::chrono::milliseconds CloseDeadline{5000};  // the WebSocket handshake, and its close
};

struct WebOptions {
    std::string HttpAddress = "0.0.0.0";  // where the page is served
    std::uint16_t HttpPort = 8080;        // 0: any free port (tests)
    std::string Host = "127.0.0.1";       // the KELVO Server
    // Each kind's port on the server; 0 where the kind is not enabled.
    std::array<std::uint16_t, kPanelKindCount> Ports{};
    std::string PageDirectory;      // index.html and what it loads
    std::vector<std::string> Show;  // instrument names the page shows
    double Rate = 20;               // the page's rounds a second
    WebLimits Limits;
};

// The instruments the page can draw, in the page's order.
const std::vector<std::string>& InstrumentNames();

// The default port of every kind (the settings dialog's proposals).
std::array<std::uint16_t, kPanelKindCount> DefaultPorts();
// The ports of the enabled kinds of a server's settings file; 0 for the others.
std::array<std::uint16_t, kPanelKindCount> PortsFromSettings(const std::string& path);

// The reason a gateway closes a page with, as the page receives it.
using CloseLog = std::function<void(const std::string& line)>;

class WebGateway {
  public:
    // Loads the page's files and resolves the server's host. Raises kelvo::Exception naming what
    // is missing or wrong.
    WebGateway(WebOptions options, CloseLog log);
    ~WebGateway();
    WebGateway(const WebGateway&) = delete;
    WebGateway& operator=(const WebGateway&) = delete;

    // Binds the HTTP port (raises kelvo::Exception when it cannot) and returns the port bound.
    std::uint16_t Listen();
    // Serves until Stop(); then ends every connection and returns.
    void Run();
    void Stop();

    struct Impl;  // public only to the connections inside the gateway's own unit

  private:
    std::unique_ptr<Impl> impl_;
};

// Parses "ID KIND REQUEST"; the kind's index, or a text saying what is wrong.
struct PageRequest {
    std::string Id;
    int Kind = -1;
    std::string Request;
    std::string Error;  // empty when the frame is a request
};
PageRequest ParsePageRequest(std::string_view frame);

}  // namespace kelvo::web
