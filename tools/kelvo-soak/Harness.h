// The machinery of the soak and fault run: child programs whose output is followed line by line,
// many panel connections driven by one epoll loop on one thread, and the figures of each phase.
// Everything runs on the calling thread; nothing here blocks except epoll_wait with a deadline.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/PanelCatalogue.h"

namespace kelvo::soak {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Ms = std::chrono::milliseconds;

inline constexpr int kKindCount = static_cast<int>(kPanelKindCount);
// The source addresses that tell connections apart in the server's rows: every regular panel has
// one of its own under 127.1.0.0/16; the window probes and the extra connections have theirs.
inline constexpr const char* kProbeAddress = "127.0.0.2";
inline constexpr const char* kExtraAddress = "127.0.0.1";

// One request a panel sends and the exact reply text it must get.
struct Ask {
    std::string Request;
    std::string Reply;
};

double MsBetween(TimePoint from, TimePoint to);

// A program started with its standard output and error joined into one pipe that the loop reads.
struct Child {
    pid_t Pid = -1;
    int Out = -1;
    std::string Name;
    std::string Partial;
    std::vector<std::pair<TimePoint, std::string>> Lines;
    std::optional<int> ExitCode;  // 128 + signal when killed
};

// Figures of one phase; the run's verdict is the union of every phase's failures.
struct Phase {
    std::string Name;
    TimePoint Start{}, End{};
    std::uint64_t Requests = 0, Replies = 0, Wrong = 0, Lost = 0, NoReplyByDesign = 0;
    std::uint64_t DroppedByServer = 0;
    std::uint64_t ConnectRetries = 0;
    long ListenOverflowsAtStart = 0,
         ListenOverflows = 0;  // this machine's, during the phase  // panel connects given up after
                               // kConnectTimeout, made anew
    std::vector<std::uint32_t> LatencyUs;
    // Longest wait of a window probe for its row, from the moment the server's side acknowledged
    // its byte (the connection waited in the server's queue from then on).
    double WindowMaxMs = 0;
    std::uint64_t Probes = 0;        // probes whose row was seen
    std::uint64_t ProbesFailed = 0;  // probes whose connection failed before their row: not counted
    std::array<double, kKindCount> MaxGapMs{};  // longest time without a reply, per port
    std::vector<std::uint64_t> PanelReplies;    // per panel, this phase only
    std::vector<std::string> Notes;
    std::vector<std::string> Failures;
};

class Harness {
  public:
    struct Options {
        Ms RequestTimeout{10000};
        double FairFraction = 0.25;
    };

    Harness(std::vector<std::vector<Ask>> asks, Options options);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    void SetRequestTimeout(Ms timeout) { options_.RequestTimeout = timeout; }

    // --- child programs ---
    Child& Start(const std::string& name, const std::string& program,
                 const std::vector<std::string>& args, const std::string& workDir,
                 const std::map<std::string, std::string>& env,
                 std::optional<rlim_t> softFdLimit = std::nullopt);
    // Waits (running the loop) for a line holding `text` at or after line `from`.
    std::optional<std::size_t> WaitLine(Child& child, const std::string& text, std::size_t from,
                                        Ms timeout);
    // Reaps the child when it has ended; with a timeout, waits (running the loop) for that.
    bool WaitExit(Child& child, Ms timeout);
    void Signal(Child& child, int signalNumber);
    void Forget(Child& child);  // stops following a child that was reaped

    // The server whose trace keeps the client list count, and whose ports the panels use.
    void FollowServer(Child* server, std::array<std::uint16_t, kKindCount> ports);
    int Rows() const { return rows_; }
    // The rows of each kind, from the same trace lines (a row added names its kind's caption, a
    // row removed its kind's tag).
    const std::array<int, kKindCount>& RowsByKind() const { return rowsByKind_; }
    const std::string& LinkState() const { return link_; }
    TimePoint LinkChangedAt() const { return linkChangedAt_; }
    std::uint64_t SanitizerLines() const { return sanitizerLines_; }

    // --- the loop ---
    // Runs the loop until `done` holds or the deadline passes; `tick` runs on every turn.
    bool Run(TimePoint until, const std::function<bool()>& done = {},
             const std::function<void()>& tick = {});
    bool RunFor(Ms duration, const std::function<void()>& tick = {}) {
        return Run(Clock::now() + duration, {}, tick);
    }

    // --- regular panels ---
    // Opens `count` panels spread over the nine ports (or all on the port of `kind`), a few at a
    // time so the listen queues keep up; each asks in turn for its port's values as soon as it is
    // connected.
    void OpenPanels(int count, int kind = -1);
    void SetAsking(bool asking);
    int PanelCount() const { return static_cast<int>(panels_.size()); }
    int Waiting() const;
    // Panels whose connection is open and whose row the server has shown: a connection the
    // server has not taken yet does not count.
    int Connected() const;
    std::array<int, kKindCount> ConnectedByKind() const;
    // Per kind, the server's connections that this machine's kernel holds established on the
    // server's side while the client's end is closing or gone (its FIN not delivered yet, or never
    // to be: under SYN cookies a stray last ACK from a client's TIME_WAIT that reaches the
    // listener after the server's end has closed is taken for a new handshake, and the server
    // accepts an established connection that no client holds). The server cannot tell either from
    // a quiet panel, so it rightly lists them; read from /proc/net/tcp.
    std::array<int, kKindCount> ClientGone() const;
    // Opens a connection from the address and port of each of those whose client's end is in
    // TIME_WAIT or gone, as that client's next connection from the same port would: the server's
    // end answers its SYN with an acknowledgement that the client's kernel refuses with a reset,
    // which closes it, and the server removes its row. Returns how many were started;
    // CloseResetters closes them (by a reset: no TIME_WAIT of their own), before their SYN is sent
    // again a second later and would make a new connection.
    int ResetClientGone();
    void CloseResetters();
    // What the harness holds open beside the connected panels, for a client list that does not
    // add up: panels still connecting or not yet listed, extra connections, the window probe.
    std::string OpenSummary() const;
    // Closes every panel; requests still waiting count as lost.
    void ClosePanels();
    // Every panel's reply count since the phase began; true when each got one since `since`.
    bool EveryPanelServedSince(TimePoint since) const;
    bool EveryPortServedSince(TimePoint since) const;

    // Requests sent in [from, to) that get no reply count as "no reply by design", not as lost
    // (the link was closed or the simulator did not answer: a panel gets nothing then).
    void SetOutage(TimePoint from, TimePoint to) { outage_ = {from, to}; }
    void ClearOutage() { outage_.reset(); }

    // Connections from kProbeAddress at intervals, each sending one byte (an unfinished request),
    // whose row in the trace is waited for: how long a connection that the server's side has
    // acknowledged waits to be shown is how long the window was unavailable. A probe whose
    // connection fails is not counted; a silently dropped connection cannot pass for a slow
    // window, since the byte must be acknowledged first.
    void SetProbing(bool on) { probing_ = on; }

    // Called for every row the server adds, with the row's address, after the harness's own
    // bookkeeping.
    void OnRowAdded(std::function<void(const std::string& address, TimePoint at)> hook) {
        rowAdded_ = std::move(hook);
    }
    // Called for every row the server removes, with the kind its tag names.
    void OnRowRemoved(std::function<void(int kind, TimePoint at)> hook) {
        rowRemoved_ = std::move(hook);
    }

    // --- phases ---
    Phase& BeginPhase(const std::string& name);
    Phase& EndPhase();
    Phase& Current() { return *phase_; }
    std::deque<Phase>& Phases() { return phases_; }

    // --- extra connections the faults make; owned by the caller's closures ---
    struct Extra {
        std::uint32_t Id = 0;
        int Fd = -1;
        bool Read = true;
        bool Connected = false;
        bool PeerClosed = false;
        TimePoint PeerClosedAt{};
        std::uint64_t Received = 0;
        bool KeepInput = false;  // what is read is kept in `In`
        std::string In;
        std::function<void(Extra&)> OnConnected;  // runs once connected
        std::function<void(Extra&)> OnWritable;   // runs while writable and `WantWrite` holds
        bool WantWrite = false;
    };
    // Opens a connection to the port of `kind`; optionally from another loopback address and with
    // a small receive buffer. Its replies are read and dropped unless `read` is false.
    std::shared_ptr<Extra> OpenExtra(int kind, bool read, int receiveBuffer = 0,
                                     const char* from = nullptr);
    void CloseExtra(const std::shared_ptr<Extra>& extra, bool reset);
    // Closes and takes out of `open` the connections whose peer has closed (counting in `failed`
    // those that never connected), for a churn that keeps opening new ones.
    void ReapClosedExtras(std::vector<std::shared_ptr<Extra>>& open, std::uint64_t& failed);
    // Opens a connection to the port of `kind` (from `from` when given) that closes as soon as it
    // is connected, for a connect/close churn; nullptr when none could be opened.
    std::shared_ptr<Extra> OpenClosingExtra(int kind, const char* from = nullptr);
    void UpdateExtra(const std::shared_ptr<Extra>& extra);
    std::size_t ExtraCount() const { return extras_.size(); }

    // Bytes sent on a socket that the peer has not acknowledged yet (-1 when unknown).
    static int Unacknowledged(int fd);
    static int CountFds(pid_t pid);
    // What the process's descriptors are, counted by kind ("12 socket, 3 anon_inode, ..."), and
    // its threads by name.
    static std::string DescribeFds(pid_t pid);
    // The process's threads of that name.
    static int CountThreadsNamed(pid_t pid, const std::string& name);
    static long ResidentKiB(pid_t pid);
    // Resident memory by kind ("RssAnon 20 MiB, RssFile 9 MiB, RssShmem 0 MiB").
    static std::string ResidentParts(pid_t pid);
    // Connection attempts this machine's listening queues dropped so far (ListenOverflows).
    static long ListenOverflows();

  private:
    struct Panel;
    struct GoneConnection {
        std::size_t Kind = 0;
        sockaddr_in Server{}, Client{};
    };
    std::vector<GoneConnection> ClientGoneList() const;
    void Dispatch(std::uint64_t tag, std::uint32_t events);
    void ReadChild(Child& child);
    void OnServerLine(TimePoint at, const std::string& line);
    void PanelConnect(Panel& panel);
    void PanelEvent(Panel& panel, std::uint32_t events);
    void PanelSend(Panel& panel);
    void PanelDrop(Panel& panel, bool byServer);
    void PanelReply(Panel& panel, const std::string& text, TimePoint now);
    void Unanswered(Panel& panel, TimePoint now);
    void CheckTimeouts(TimePoint now);
    void Probe(TimePoint now);
    void ExtraEvent(std::uint32_t id, std::uint32_t events);
    void Watch(int fd, std::uint64_t tag, std::uint32_t events, bool add);

    std::vector<std::vector<Ask>> asks_;
    Options options_;
    int epoll_ = -1;
    std::vector<std::unique_ptr<Child>> children_;
    Child* server_ = nullptr;
    std::array<std::uint16_t, kKindCount> ports_{};
    int rows_ = 0;
    std::array<int, kKindCount> rowsByKind_{};
    std::string link_;
    TimePoint linkChangedAt_{};
    std::uint64_t sanitizerLines_ = 0;

    std::vector<std::unique_ptr<Panel>> panels_;
    int toOpen_ = 0;
    int openKind_ = -1;  // the kind of the panels still to open; -1: spread over the nine
    TimePoint lastOpen_{};
    bool asking_ = true;
    std::optional<std::pair<TimePoint, TimePoint>> outage_;
    TimePoint lastTimeoutScan_{};
    std::array<TimePoint, kKindCount> lastPortReply_{};

    bool probing_ = false;
    std::shared_ptr<Extra> probe_;
    TimePoint probeAt_{};
    TimePoint nextProbe_{};
    int probeKind_ = 0;

    std::function<void(const std::string&, TimePoint)> rowAdded_;
    std::function<void(int, TimePoint)> rowRemoved_;
    std::map<std::string, std::uint32_t> panelByAddress_;
    bool probeAcked_ = false;

    std::map<std::uint32_t, std::shared_ptr<Extra>> extras_;
    std::vector<int> resetters_;
    std::uint32_t nextExtra_ = 1;

    std::deque<Phase> phases_;
    Phase* phase_ = nullptr;
    Phase idle_;
};

}  // namespace kelvo::soak
