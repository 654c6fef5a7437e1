/*
 * Drives a long-running load test against a server on the loopback interface, on one thread and
 * around one epoll set. Run is the engine: each turn handles socket and child-output events, opens
 * queued panel connections, enforces timeouts and advances the window probe, so nothing progresses
 * unless some caller is inside Run. Panels send requests and compare replies, while the server's
 * own output lines tell which connections it has listed. Both sides write their figures through
 * the current phase pointer, which BeginPhase and EndPhase move. The /proc readers at the end work
 * without the loop.
 */
#include "tools/kelvo-soak/Harness.h"

#include <arpa/inet.h>
#include <dirent.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tests/support/Spawn.h"

namespace kelvo::soak {

namespace {

constexpr std::uint64_t kPanelTag = 1, kChildTag = 2, kExtraTag = 3;
// Run opens at most one batch of panels per interval, so this and kKindCount set the steepest
// ramp.
constexpr Ms kOpenEvery{2};
// Counted from the end of one probe to the start of the next, so two probes are never open
// together.
constexpr Ms kProbeEvery{250};
// A panel program gives up a connect that has not completed in a second and tries anew. Without
// that, a connection attempt the server's full listening queue dropped is retried by the system
// only after 1, 3, 7, 15, 31, 63 s, and a panel can stay unconnected for minutes long after the
// server has room again.
constexpr Ms kConnectTimeout{1000};

// Packs what Dispatch needs into epoll's 64-bit user data: type in the top 8 bits, generation in
// the next 24, index in the low 32. Tag(1, 2, 5) gives 0x0100000200000005. The generation is cut
// to 24 bits, so whoever compares it must mask its own counter in the same way.
std::uint64_t Tag(std::uint64_t type, std::uint32_t generation, std::uint32_t index) {
    return (type << 56) | (static_cast<std::uint64_t>(generation & 0xFFFFFF) << 32) | index;
}

// Takes the port in host byte order. Port 0 is used for a local end whose port the system is to
// choose.
sockaddr_in Loopback(std::uint16_t port, const char* address = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A non-blocking connect to the loopback port; -1 when no socket could be made.
int ConnectTo(std::uint16_t port, bool& done, const char* from = nullptr, int receiveBuffer = 0) {
    // Non-blocking so that one slow handshake cannot stall the loop. Close-on-exec keeps child
    // programs from holding a copy, which would leave the connection open after it is closed here.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Must come before connect: the window scaling that follows from the buffer size is agreed in
    // the handshake.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from != nullptr) {
        const sockaddr_in local = Loopback(0, from);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
        // Set after the port was chosen (so it is chosen as before, shared with nothing): its
        // end in TIME_WAIT then lets ResetClientGone take the port again.
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    const sockaddr_in to = Loopback(port);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (rc == 0) {
        done = true;
        return fd;
    }
    // The handshake is under way. The caller has to wait for writability and then read SO_ERROR to
    // learn how it ended. On the -1 returns, done is left untouched.
    if (errno == EINPROGRESS) {
        done = false;
        return fd;
    }
    ::close(fd);
    return -1;
}

// Each regular panel's own source address, so that the server's row for it can be told apart.
std::string PanelAddress(std::uint32_t index) {
    return "127.1." + std::to_string(index / 250) + "." + std::to_string(1 + index % 250);
}

// Tells how a non-blocking connect ended, 0 meaning success. Reading SO_ERROR also clears it, so a
// second call does not report the same failure again.
int SocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

}  // namespace

double MsBetween(TimePoint from, TimePoint to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// One simulated client with at most one request outstanding. It outlives its connections: after a
// drop the same object reconnects from the same address, and its place in panels_ equals Index,
// which the epoll tags and panelByAddress_ rely on.
struct Harness::Panel {
    // Closed waits for RetryAt, Connecting for the handshake, Idle for permission to ask, Waiting
    // for a reply. Asked and SentAt are meaningful in Waiting.
    enum class State { Closed, Connecting, Idle, Waiting };
    std::uint32_t Index = 0;
    int Kind = 0;
    int Fd = -1;
    // Raised on each connect attempt, so that Dispatch can discard an event that belongs to an
    // earlier connection of this panel.
    std::uint32_t Generation = 0;
    State St = State::Closed;
    // Counts on without bound and is reduced modulo the number of asks when used. It advances on a
    // correct reply alone, so an ask that failed is put again.
    std::size_t Next = 0;
    // Points into asks_, which therefore must not be changed while panels exist.
    const Ask* Asked = nullptr;
    TimePoint SentAt{};
    TimePoint RetryAt{};
    TimePoint ConnectAt{};
    // Bytes received but not yet ended by a NUL; a reply may arrive in several pieces.
    std::string In;
    // The part of the current request the socket has not yet taken.
    std::string Out;
    TimePoint LastReply{};
    std::uint64_t Replies = 0;
    std::string Address;
    bool RowSeen = false;  // the server has shown the row of the open connection
};

Harness::Harness(std::vector<std::vector<Ask>> asks, Options options)
    : asks_(std::move(asks)), options_(options) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0)
        throw std::runtime_error("epoll_create1 failed");
    // Counters are written through phase_ without a check, so it must point somewhere even when no
    // phase is running.
    phase_ = &idle_;
}

Harness::~Harness() {
    for (auto& panel : panels_) {
        if (panel->Fd >= 0)
            ::close(panel->Fd);
    }
    for (auto& [id, extra] : extras_) {
        if (extra->Fd >= 0)
            ::close(extra->Fd);
        // A callback may own the very connection it is stored in, as in OpenClosingExtra. Without
        // clearing it, that pair would keep each other alive after the map is gone.
        extra->OnConnected = nullptr;
        extra->OnWritable = nullptr;
    }
    // Children whose exit was already collected are skipped, since the system may have given their
    // process id to another program.
    for (auto& child : children_) {
        if (!child->ExitCode && child->Pid > 0)
            test::KillAndReap(child->Pid);
        if (child->Out >= 0)
            ::close(child->Out);
    }
    CloseResetters();
    ::close(epoll_);
}

// A change replaces the whole set of watched events, so callers pass every event they still want,
// not just the new one.
void Harness::Watch(int fd, std::uint64_t tag, std::uint32_t events, bool add) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    ::epoll_ctl(epoll_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e);
}

// ---------------------------------------------------------------------------------------------
// Child programs

Child& Harness::Start(const std::string& name, const std::string& program,
                      const std::vector<std::string>& args, const std::string& workDir,
                      const std::map<std::string, std::string>& env,
                      std::optional<rlim_t> softFdLimit) {
    test::SpawnOptions options;
    options.WorkDir = workDir;
    options.Env = env;
    options.SoftFdLimit = softFdLimit;
    // The output descriptor is then made non-blocking, because ReadChild reads until the pipe is
    // empty and would otherwise hang the loop there.
    const test::Spawned started = test::Spawn(program, args, options);
    ::fcntl(started.Out, F_SETFL, ::fcntl(started.Out, F_GETFL) | O_NONBLOCK);
    auto child = std::make_unique<Child>();
    child->Pid = started.Pid;
    child->Out = started.Out;
    child->Name = name;
    children_.push_back(std::move(child));
    // The tag carries the child's position in children_, so entries must keep their places once
    // started.
    Watch(started.Out, Tag(kChildTag, 0, static_cast<std::uint32_t>(children_.size() - 1)), EPOLLIN,
          true);
    // The reference stays valid when further children are started: the vector moves its pointers,
    // not the Child objects.
    return *children_.back();
}

// Drains the pipe and cuts it into lines, each stamped with the time it was read here, not the
// time the child wrote it. An unfinished line stays in Partial until its newline comes; at end of
// output such a remainder is not added to Lines.
void Harness::ReadChild(Child& child) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(child.Out, buffer, sizeof buffer);
        if (n > 0) {
            child.Partial.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = child.Partial.find('\n')) != std::string::npos) {
                std::string line = child.Partial.substr(0, end);
                child.Partial.erase(0, end + 1);
                const TimePoint now = Clock::now();
                if (&child == server_)
                    OnServerLine(now, line);
                if (std::getenv("KELVO_SOAK_ECHO") != nullptr)
                    std::printf("[%s] %s\n", child.Name.c_str(), line.c_str());
                child.Lines.emplace_back(now, std::move(line));
            }
            continue;
        }
        // Nothing more for now. After an interrupted read the rest is not lost, since epoll
        // reports the descriptor again as long as data is waiting.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, child.Out, nullptr);
        ::close(child.Out);
        // Marks the output as ended, which Dispatch and the destructor check before they touch the
        // descriptor. The process itself may still be running; WaitExit deals with that.
        child.Out = -1;
        return;
    }
}

// Returns the index of the first matching line at or after from, so a caller can search on from
// that index plus one. Run tests the condition before the deadline, so a line already collected is
// found even with a zero timeout. Panels keep working during the wait.
std::optional<std::size_t> Harness::WaitLine(Child& child, const std::string& text,
                                             std::size_t from, Ms timeout) {
    std::optional<std::size_t> found;
    Run(Clock::now() + timeout, [&] {
        for (std::size_t i = from; i < child.Lines.size(); ++i) {
            if (child.Lines[i].second.find(text) != std::string::npos) {
                found = i;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Polls without blocking, so that the load goes on while the child shuts down. The stored exit
// code is checked first because a process can be collected just once.
bool Harness::WaitExit(Child& child, Ms timeout) {
    auto reaped = [&] {
        if (child.ExitCode)
            return true;
        int status = 0;
        if (::waitpid(child.Pid, &status, WNOHANG) == child.Pid) {
            child.ExitCode = test::ExitCodeOf(status);
            return true;
        }
        return false;
    };
    return reaped() || Run(Clock::now() + timeout, reaped);
}

// After the exit has been collected the process id may belong to someone else, so no signal is
// sent then.
void Harness::Signal(Child& child, int signalNumber) {
    if (!child.ExitCode)
        ::kill(child.Pid, signalNumber);
}

// Stops the child's lines from being read as server output and keeps new window probes from
// starting. The Child itself stays in children_.
void Harness::Forget(Child& child) {
    if (&child == server_)
        server_ = nullptr;
}

// Row counts start again from zero for the new server. Panels already connected are left alone;
// they pick up the new ports the next time they reconnect, as PanelConnect reads ports_ on each
// attempt.
void Harness::FollowServer(Child* server, std::array<std::uint16_t, kKindCount> ports) {
    server_ = server;
    ports_ = ports;
    rows_ = 0;
    rowsByKind_.fill(0);
    link_.clear();
}

// Turns the server's log into state: total rows, rows per kind, which panels are listed, the end
// of a window probe and the link text. ReadChild calls it before it stores the line.
void Harness::OnServerLine(TimePoint at, const std::string& line) {
    if (line.find("Sanitizer") != std::string::npos ||
        line.find("runtime error:") != std::string::npos) {
        ++sanitizerLines_;
    }
    constexpr std::string_view kAdded = "row added: ";
    constexpr std::string_view kRemoved = "row removed: ";
    if (line.rfind(kAdded, 0) == 0 || line.rfind(kRemoved, 0) == 0) {
        // The last parenthesis is taken because a caption may contain one itself. For "(3 rows)"
        // atoi stops at the space and yields 3.
        const std::size_t open = line.rfind('(');
        if (open != std::string::npos)
            rows_ = std::atoi(line.c_str() + open + 1);
        const bool added = line.rfind(kAdded, 0) == 0;
        const std::size_t end = added ? line.find(' ', kAdded.size()) : kRemoved.size() - 1;
        // "row added: ADDRESS CAPTION (N rows)", "row removed: TAG (N rows)"
        int kind = -1;
        if (open != std::string::npos && end != std::string::npos && open > end + 1) {
            const std::string_view name(line.data() + end + 1, open - 1 - (end + 1));
            for (std::size_t k = 0; k < PanelCatalogue.size(); ++k) {
                if (name == (added ? PanelCatalogue[k].ListCaption : PanelCatalogue[k].Tag)) {
                    // A name that matches no catalogue entry changes no per-kind count and leaves
                    // kind at -1, which also suppresses the removal callback below.
                    rowsByKind_[k] += added ? 1 : -1;
                    kind = static_cast<int>(k);
                    break;
                }
            }
        }
        if (!added) {
            if (rowRemoved_ && kind >= 0)
                rowRemoved_(kind, at);
            return;
        }
        const std::string address = line.substr(kAdded.size(), end - kAdded.size());
        if (const auto it = panelByAddress_.find(address); it != panelByAddress_.end()) {
            // A row may be reported after its connection was closed here. It then says nothing
            // about the panel's next connection, hence the check for an open descriptor.
            Panel& panel = *panels_[it->second];
            if (panel.Fd >= 0)
                panel.RowSeen = true;
        } else if (probe_ && address == kProbeAddress) {
            // Acknowledged before the row at the latest; noticed late only between two turns.
            if (!probeAcked_)
                probeAt_ = std::min(probeAt_, at);
            // An acknowledged probe counts from probeAt_: acknowledged at 100 ms and listed at 130
            // ms makes 30 ms. If the row came before the acknowledgement was noticed, both times
            // are equal and the wait counts as 0.
            phase_->WindowMaxMs = std::max(phase_->WindowMaxMs, MsBetween(probeAt_, at));
            ++phase_->Probes;
            CloseExtra(probe_, false);
            probe_.reset();
            nextProbe_ = at + kProbeEvery;
        }
        if (rowAdded_)
            rowAdded_(address, at);
    } else if (line.rfind("link: ", 0) == 0) {
        link_ = line.substr(6);
        linkChangedAt_ = at;
    }
}

// ---------------------------------------------------------------------------------------------
// The loop

bool Harness::Run(TimePoint until, const std::function<bool()>& done,
                  const std::function<void()>& tick) {
    // Returns true as soon as done holds and false when the time is up. The condition is tested
    // first, so it wins even when the deadline has already passed. With no condition given, the
    // loop simply runs until the deadline.
    epoll_event events[512];
    for (;;) {
        if (done && done())
            return true;
        TimePoint now = Clock::now();
        if (now >= until)
            return false;
        const auto left = std::chrono::duration_cast<Ms>(until - now).count();
        // Waits at most 5 ms even when idle, because the ramp, the timeouts, the probe and the
        // caller's tick depend on time and not on events.
        const int timeout = static_cast<int>(std::clamp<long long>(left, 0, 5));
        const int n = ::epoll_wait(epoll_, events, 512, timeout);
        for (int i = 0; i < n; ++i)
            Dispatch(events[i].data.u64, events[i].events);
        // Read again because handling up to 512 events takes time, and the steps below compare
        // against it.
        now = Clock::now();
        // Ramp: a few panels at a time, so the servers' short listen queues are never overrun.
        while (toOpen_ > 0 && now - lastOpen_ >= kOpenEvery) {
            // Setting this to now ends the while loop after one batch, so a late turn does not
            // catch up with a burst of connections.
            lastOpen_ = now;
            for (int k = 0; k < kKindCount && toOpen_ > 0; ++k, --toOpen_) {
                auto panel = std::make_unique<Panel>();
                // Must be the position the panel is about to get in panels_.
                panel->Index = static_cast<std::uint32_t>(panels_.size());
                panel->Kind =
                    openKind_ >= 0 ? openKind_ : static_cast<int>(panel->Index % kKindCount);
                // Spreads the starting asks among panels of one kind. With K kinds dealt in turn,
                // panels 0, K and 2K all have kind 0 and begin at asks 0, 1 and 2.
                panel->Next = panel->Index / kKindCount;
                panel->Address = PanelAddress(panel->Index);
                // Registered before connecting, so that the server's row can be matched however
                // soon it is reported.
                panelByAddress_[panel->Address] = panel->Index;
                panels_.push_back(std::move(panel));
                PanelConnect(*panels_.back());
            }
        }
        // The scan walks every panel, so it is held to one pass in 20 ms instead of one per turn.
        if (now - lastTimeoutScan_ >= Ms(20)) {
            lastTimeoutScan_ = now;
            CheckTimeouts(now);
        }
        Probe(now);
        if (tick)
            tick();
    }
}

// Takes apart what Tag built and passes the event on. Events are fetched in batches, so handling
// one can close a connection that a later event in the same batch refers to; such leftovers must
// be dropped here and not reach a newer connection.
void Harness::Dispatch(std::uint64_t tag, std::uint32_t events) {
    const std::uint64_t type = tag >> 56;
    const auto generation = static_cast<std::uint32_t>((tag >> 32) & 0xFFFFFF);
    const auto index = static_cast<std::uint32_t>(tag);
    if (type == kPanelTag) {
        // All three checks are needed: the panel list may have been cleared, the panel may have
        // reconnected under a new generation, or it may be closed at the moment.
        if (index < panels_.size() && (panels_[index]->Generation & 0xFFFFFF) == generation &&
            panels_[index]->Fd >= 0) {
            PanelEvent(*panels_[index], events);
        }
    } else if (type == kChildTag) {
        if (index < children_.size() && children_[index]->Out >= 0)
            ReadChild(*children_[index]);
    } else if (type == kExtraTag) {
        ExtraEvent(index, events);
    }
}

// ---------------------------------------------------------------------------------------------
// Regular panels

void Harness::OpenPanels(int count, int kind) {
    // Just queues the panels; Run opens them. The kind applies to everything still queued,
    // including panels from an earlier call, and a negative kind deals the kinds out in turn.
    toOpen_ += count;
    openKind_ = kind;
}

// Starts a fresh connection and wipes what belonged to the old one, so half a reply or an unsent
// request cannot leak into it. The panel must have no open descriptor when this is called.
void Harness::PanelConnect(Panel& panel) {
    bool done = false;
    ++panel.Generation;
    panel.In.clear();
    panel.Out.clear();
    panel.RowSeen = false;
    panel.ConnectAt = Clock::now();
    panel.Fd = ConnectTo(ports_[static_cast<std::size_t>(panel.Kind)], done, panel.Address.c_str());
    if (panel.Fd < 0) {
        panel.St = Panel::State::Closed;
        // CheckTimeouts makes the next attempt. The pause keeps a lasting failure, such as running
        // out of descriptors, from being retried on every scan.
        panel.RetryAt = Clock::now() + Ms(100);
        return;
    }
    const std::uint64_t tag = Tag(kPanelTag, panel.Generation, panel.Index);
    if (done) {
        // State and registration come before PanelSend, which acts on an Idle panel alone and may
        // modify the epoll entry.
        panel.St = Panel::State::Idle;
        Watch(panel.Fd, tag, EPOLLIN | EPOLLRDHUP, true);
        PanelSend(panel);
    } else {
        panel.St = Panel::State::Connecting;
        // Writability marks the end of the handshake; errors and hang-ups are reported by epoll
        // without being asked for.
        Watch(panel.Fd, tag, EPOLLOUT, true);
    }
}

void Harness::PanelEvent(Panel& panel, std::uint32_t events) {
    const std::uint64_t tag = Tag(kPanelTag, panel.Generation, panel.Index);
    if (panel.St == Panel::State::Connecting) {
        // A failed attempt has no request outstanding, so it touches neither the lost nor the
        // dropped counters and is just retried later.
        if (SocketError(panel.Fd) != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) {
            ::close(panel.Fd);
            panel.Fd = -1;
            panel.St = Panel::State::Closed;
            panel.RetryAt = Clock::now() + Ms(100);
            return;
        }
        panel.St = Panel::State::Idle;
        // Write interest has to go: an idle socket is writable nearly all the time and would wake
        // the loop on every turn.
        Watch(panel.Fd, tag, EPOLLIN | EPOLLRDHUP, false);
        PanelSend(panel);
        return;
    }
    // A close is noted but acted on after the input has been read, so that replies which arrived
    // just before it still count.
    bool closed = (events & (EPOLLERR | EPOLLHUP)) != 0;
    if ((events & (EPOLLIN | EPOLLRDHUP)) != 0) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(panel.Fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                panel.In.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            closed = true;
            break;
        }
        std::size_t nul;
        // Taken once after the socket is drained, so replies read together share one arrival time.
        const TimePoint now = Clock::now();
        // The descriptor is checked on each round because PanelReply sends the next request, and a
        // failed send drops the panel in the middle of this loop.
        while (panel.Fd >= 0 && (nul = panel.In.find('\0')) != std::string::npos) {
            std::string text = panel.In.substr(0, nul);
            panel.In.erase(0, nul + 1);
            PanelReply(panel, text, now);
        }
    }
    // If a send above already dropped the panel, it must not be counted as dropped a second time.
    if (closed && panel.Fd >= 0) {
        PanelDrop(panel, true);
        return;
    }
    if ((events & EPOLLOUT) != 0 && panel.Fd >= 0 && !panel.Out.empty()) {
        const ssize_t n = ::send(panel.Fd, panel.Out.data(), panel.Out.size(), MSG_NOSIGNAL);
        if (n > 0)
            panel.Out.erase(0, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return PanelDrop(panel, true);
        if (panel.Out.empty())
            Watch(panel.Fd, tag, EPOLLIN | EPOLLRDHUP, false);
    }
}

// Puts the next request if the panel is connected, has none outstanding and asking is switched on;
// otherwise it does nothing, so callers need not check. The kind's list of asks must not be empty,
// as its size is used as a divisor.
void Harness::PanelSend(Panel& panel) {
    if (!asking_ || panel.St != Panel::State::Idle || panel.Fd < 0)
        return;
    const auto& asks = asks_[static_cast<std::size_t>(panel.Kind)];
    panel.Asked = &asks[panel.Next % asks.size()];
    panel.Out = panel.Asked->Request;
    panel.Out.push_back('\0');
    // Taken before the send, so the latency includes the time spent in it and any wait for buffer
    // space.
    panel.SentAt = Clock::now();
    // Set before the send, so that if it fails PanelDrop sees a waiting panel and books the
    // request, already counted, as unanswered.
    panel.St = Panel::State::Waiting;
    ++phase_->Requests;
    const ssize_t n = ::send(panel.Fd, panel.Out.data(), panel.Out.size(), MSG_NOSIGNAL);
    if (n > 0)
        panel.Out.erase(0, static_cast<std::size_t>(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
        return PanelDrop(panel, true);
    // The socket took just part of the request. PanelEvent sends the rest when there is room and
    // then removes the write interest.
    if (!panel.Out.empty()) {
        Watch(panel.Fd, Tag(kPanelTag, panel.Generation, panel.Index),
              EPOLLIN | EPOLLRDHUP | EPOLLOUT, false);
    }
}

// Judges one complete reply, updates the phase and at once asks again, which keeps each panel
// permanently busy while asking is on. The match must be exact, byte for byte.
void Harness::PanelReply(Panel& panel, const std::string& text, TimePoint now) {
    Phase& phase = *phase_;
    // The state is tested first because Asked is null until the first request has been put. Text
    // that arrives with no request outstanding counts as wrong too.
    if (panel.St != Panel::State::Waiting || text != panel.Asked->Reply) {
        ++phase.Wrong;
        // Keeps the report readable when a server answers wrongly throughout; the Wrong counter
        // itself is not limited.
        if (phase.Notes.size() < 20) {
            phase.Notes.push_back("WRONG reply on port " + std::to_string(ports_[panel.Kind]) +
                                  ": asked \"" +
                                  (panel.St == Panel::State::Waiting ? panel.Asked->Request
                                                                     : std::string("nothing")) +
                                  "\", got \"" + text.substr(0, 80) + "\"");
        }
        panel.St = Panel::State::Idle;
        PanelSend(panel);
        return;
    }
    ++phase.Replies;
    ++panel.Replies;
    panel.LastReply = now;
    // Panels may be opened after the phase began, so the table grows when a newcomer gets its
    // first reply.
    if (phase.PanelReplies.size() <= panel.Index)
        phase.PanelReplies.resize(panels_.size());
    ++phase.PanelReplies[panel.Index];
    phase.LatencyUs.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - panel.SentAt).count()));
    const auto kind = static_cast<std::size_t>(panel.Kind);
    // Silence before the phase is not charged to it. With the last reply at 900 ms, the phase
    // starting at 1000 and this reply at 1040, the gap is 40 ms and not 140.
    const TimePoint since = std::max(lastPortReply_[kind], phase.Start);
    phase.MaxGapMs[kind] = std::max(phase.MaxGapMs[kind], MsBetween(since, now));
    lastPortReply_[kind] = now;
    panel.St = Panel::State::Idle;
    ++panel.Next;
    PanelSend(panel);
}

// Books a request that will get no reply. What counts is when it was sent: from the start of the
// announced outage up to, but not including, its end it was expected to fail, otherwise it is
// lost.
void Harness::Unanswered(Panel& panel, TimePoint /*now*/) {
    if (outage_ && panel.SentAt >= outage_->first && panel.SentAt < outage_->second)
        ++phase_->NoReplyByDesign;
    else
        ++phase_->Lost;
}

// Ends a connection from this side and schedules the next one. The outstanding request must be
// booked before the state changes, since Closed no longer shows that there was one. byServer is
// false when the panel itself gave up.
void Harness::PanelDrop(Panel& panel, bool byServer) {
    const TimePoint now = Clock::now();
    if (panel.St == Panel::State::Waiting)
        Unanswered(panel, now);
    if (byServer)
        ++phase_->DroppedByServer;
    if (panel.Fd >= 0)
        ::close(panel.Fd);
    panel.Fd = -1;
    panel.St = Panel::State::Closed;
    panel.RetryAt = now + Ms(50);
}

// The time-driven half of the panel's states: gives up late replies and late handshakes and
// reopens closed panels. Reconnecting happens here and nowhere else.
void Harness::CheckTimeouts(TimePoint now) {
    for (auto& p : panels_) {
        Panel& panel = *p;
        if (panel.St == Panel::State::Waiting && now - panel.SentAt > options_.RequestTimeout) {
            // A reply that did not come in time: the panel gives up on the connection and opens
            // a new one, as a panel program would.
            PanelDrop(panel, false);
        }
        if (panel.St == Panel::State::Connecting && now - panel.ConnectAt > kConnectTimeout) {
            ::close(panel.Fd);
            panel.Fd = -1;
            panel.St = Panel::State::Closed;
            // Due at once, so the check below reconnects in this same pass. A panel dropped for a
            // late reply waits 50 ms instead.
            panel.RetryAt = now;
            ++phase_->ConnectRetries;
        }
        if (panel.St == Panel::State::Closed && now >= panel.RetryAt)
            PanelConnect(panel);
    }
}

// Switching on starts every idle panel; those still waiting are skipped by PanelSend. Switching
// off cancels nothing: outstanding requests run to their reply or timeout, so Waiting() then falls
// to zero as the loop runs.
void Harness::SetAsking(bool asking) {
    asking_ = asking;
    if (asking) {
        for (auto& panel : panels_)
            PanelSend(*panel);
    }
}

int Harness::Waiting() const {
    return static_cast<int>(std::count_if(panels_.begin(), panels_.end(), [](const auto& p) {
        return p->St == Panel::State::Waiting;
    }));
}

// Counts connections the server has listed, not merely open ones. The system completes handshakes
// for the listening queue before the server accepts, so an open socket alone does not show that
// the server knows of it.
int Harness::Connected() const {
    return static_cast<int>(std::count_if(panels_.begin(), panels_.end(), [](const auto& p) {
        return (p->St == Panel::State::Waiting || p->St == Panel::State::Idle) && p->RowSeen;
    }));
}

std::array<int, kKindCount> Harness::ConnectedByKind() const {
    std::array<int, kKindCount> connected{};
    for (const auto& p : panels_) {
        if ((p->St == Panel::State::Waiting || p->St == Panel::State::Idle) && p->RowSeen)
            ++connected[static_cast<std::size_t>(p->Kind)];
    }
    return connected;
}

// Finds connections the server still holds as established although the client's end is closed or
// gone. On loopback both ends stand in the same table with local and remote swapped, so each
// server row can be checked against its mirror image.
std::vector<Harness::GoneConnection> Harness::ClientGoneList() const {
    // "sl local rem st ...": addresses as hex "AAAAAAAA:PPPP" (the address as the machine holds
    // it in memory, the port as a number), the state as hex.
    struct Entry {
        std::string Local, Remote;
        int State;
    };
    // The kernel's numbers: an end that its program holds open is established, or waits in
    // CLOSE_WAIT for its program to close; every other state of a client's end comes from its
    // program's close (FIN_WAIT1/2, CLOSING, LAST_ACK, TIME_WAIT, CLOSE).
    constexpr int kEstablished = 1, kCloseWait = 8;
    std::vector<Entry> entries;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (fields >> slot >> local >> remote >> state)
            entries.push_back(
                {local, remote, static_cast<int>(std::strtol(state.c_str(), nullptr, 16))});
    }
    // Built completely before any lookup, since a client's row may come after the server's.
    std::map<std::pair<std::string, std::string>, int> states;
    for (const Entry& e : entries)
        states[{e.Local, e.Remote}] = e.State;
    auto address = [](const std::string& text) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr =
            static_cast<in_addr_t>(std::strtoul(text.substr(0, 8).c_str(), nullptr, 16));
        a.sin_port = htons(static_cast<std::uint16_t>(std::strtoul(text.c_str() + 9, nullptr, 16)));
        return a;
    };
    std::vector<GoneConnection> gone;
    for (const Entry& e : entries) {
        // A well-formed IPv4 entry has 8 + 1 + 4 = 13 characters; the parsing above relies on that
        // length.
        if (e.State != kEstablished || e.Local.size() != 13 || e.Remote.size() != 13)
            continue;
        const sockaddr_in server = address(e.Local);
        const auto kind = std::find(ports_.begin(), ports_.end(), ntohs(server.sin_port));
        if (server.sin_port == 0 || kind == ports_.end())
            continue;
        // Looks up the mirrored pair. No row at all means the client's end has vanished
        // completely, which counts as gone just like a closing state.
        const auto client = states.find({e.Remote, e.Local});
        if (client != states.end() &&
            (client->second == kEstablished || client->second == kCloseWait))
            continue;
        gone.push_back(
            {static_cast<std::size_t>(kind - ports_.begin()), server, address(e.Remote)});
    }
    return gone;
}

std::array<int, kKindCount> Harness::ClientGone() const {
    std::array<int, kKindCount> gone{};
    for (const GoneConnection& g : ClientGoneList())
        ++gone[g.Kind];
    return gone;
}

void Harness::CloseResetters() {
    // Lingering for zero seconds makes close discard the connection at once. No TIME_WAIT is left
    // behind to hold the address and port.
    const linger hard{1, 0};
    for (const int fd : resetters_) {
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    }
    resetters_.clear();
}

// Makes the server notice vanished clients by opening a new connection from the same address and
// port. A TCP end that is still established answers such a request with a plain acknowledgement,
// which the new socket did not expect and rejects with a reset. The result is the number of
// attempts started, not of connections ended.
int Harness::ResetClientGone() {
    // Sockets of the previous call may still occupy the very ports that are bound below.
    CloseResetters();
    int started = 0;
    for (const GoneConnection& g : ClientGoneList()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Without a socket here the next one would most likely fail as well, so the round ends; a
        // failure further down concerns one pair and merely skips it.
        if (fd < 0)
            break;
        // The port may still be held by the old end in TIME_WAIT, which allows it with
        // SO_REUSEADDR (ConnectTo sets it on every connection it binds). The pair itself is
        // given again once the old end's last segment is a second old on loopback; until then
        // connect refuses, and the next call tries again.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const bool ok =
            ::bind(fd, reinterpret_cast<const sockaddr*>(&g.Client), sizeof g.Client) == 0 &&
            (::connect(fd, reinterpret_cast<const sockaddr*>(&g.Server), sizeof g.Server) == 0 ||
             errno == EINPROGRESS);
        if (!ok) {
            ::close(fd);
            continue;
        }
        // Kept open until the next call, because the socket has to exist when the server's answer
        // comes.
        resetters_.push_back(fd);
        ++started;
    }
    return started;
}

// Describes in one line where connections are stuck, for use when a wait fails. Panels that are
// closed between two attempts are in none of the figures.
std::string Harness::OpenSummary() const {
    int connecting = 0, unlisted = 0, listed = 0;
    for (const auto& p : panels_) {
        if (p->St == Panel::State::Connecting)
            ++connecting;
        else if (p->Fd >= 0)
            ++(p->RowSeen ? listed : unlisted);
    }
    int extrasOpen = 0, extrasConnecting = 0, extrasPeerClosed = 0;
    for (const auto& [id, extra] : extras_) {
        if (extra == probe_ || extra->Fd < 0)
            continue;
        // Tested before Connected, because a refused connection is marked as closed by the peer
        // without ever having been connected.
        if (extra->PeerClosed)
            ++extrasPeerClosed;
        else if (!extra->Connected)
            ++extrasConnecting;
        else
            ++extrasOpen;
    }
    std::string probe = "none";
    if (probe_)
        probe = !probe_->Connected ? "connecting"
                : probeAcked_      ? "acknowledged, row not seen"
                                   : "connected, byte not acknowledged";
    return "panels: " + std::to_string(listed) + " listed, " + std::to_string(unlisted) +
           " open without a row, " + std::to_string(connecting) +
           " connecting; extra connections: " + std::to_string(extrasOpen) + " open, " +
           std::to_string(extrasConnecting) + " connecting, " + std::to_string(extrasPeerClosed) +
           " closed by the peer but not by us; window probe: " + probe;
}

// Closes all panels for good and cancels those still queued. Outstanding requests are booked as
// unanswered, but the closes are not counted as drops by the server.
void Harness::ClosePanels() {
    const TimePoint now = Clock::now();
    for (auto& panel : panels_) {
        if (panel->St == Panel::State::Waiting)
            Unanswered(*panel, now);
        if (panel->Fd >= 0)
            ::close(panel->Fd);
    }
    panels_.clear();
    panelByAddress_.clear();
    toOpen_ = 0;
    openKind_ = -1;
}

// A panel that has had no reply keeps the clock's zero time and so fails the test. With no panels
// at all the result is true.
bool Harness::EveryPanelServedSince(TimePoint since) const {
    return std::all_of(panels_.begin(), panels_.end(),
                       [&](const auto& p) { return p->LastReply >= since; });
}

bool Harness::EveryPortServedSince(TimePoint since) const {
    // The bound matches the dealing in turn: the first panels take kinds 0, 1 and so on, so with
    // two panels the ports of later kinds have nobody to serve.
    for (int k = 0; k < kKindCount && k < PanelCount(); ++k) {
        if (lastPortReply_[static_cast<std::size_t>(k)] < since)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Window probes and extra connections

void Harness::Probe(TimePoint now) {
    // An open probe is followed to its end even after probing was switched off. Success is
    // recorded in OnServerLine when the probe's row appears; here it is checked for failure and
    // for the acknowledgement.
    if (probe_) {
        // The window's time counts from the moment the server's side acknowledged the probe's
        // byte: from then on the connection waits for the server alone. Before that it may be
        // the listening queue (five places) dropping its handshake during a connect flood, which
        // the client's system retries only after 1, 3, 7 ... s and which says nothing about the
        // window.
        if (probe_->PeerClosed || (probe_->Fd < 0)) {
            ++phase_->ProbesFailed;
            CloseExtra(probe_, false);
            probe_.reset();
            nextProbe_ = now + kProbeEvery;
        } else if (!probeAcked_ && probe_->Connected && probe_->Received == 0 &&
                   Unacknowledged(probe_->Fd) == 0) {
            // Connected implies that the byte was handed over, since ExtraEvent runs the callback
            // that sends it in the same step. An empty send queue therefore means delivered, not
            // unsent.
            probeAcked_ = true;
            probeAt_ = now;
        }
        return;
    }
    // Without a followed server no row could end the probe.
    if (!probing_ || now < nextProbe_ || server_ == nullptr)
        return;
    probe_ = OpenExtra(probeKind_, true, 0, kProbeAddress);
    probeKind_ = (probeKind_ + 1) % kKindCount;
    // The latest possible time stands for "not acknowledged yet", so OnServerLine can take the
    // minimum with the row's time.
    probeAt_ = TimePoint::max();
    probeAcked_ = false;
    if (!probe_) {
        nextProbe_ = now + kProbeEvery;
        return;
    }
    // One byte of a request that never ends: the server keeps it and answers nothing.
    auto send = [](Extra& e) { [[maybe_unused]] ssize_t n = ::send(e.Fd, "0", 1, MSG_NOSIGNAL); };
    // A connect that finished at once brings no later event to run OnConnected, so the byte has to
    // be sent here.
    if (probe_->Connected)
        send(*probe_);
    else
        probe_->OnConnected = send;
}

// Opens a connection outside the panel scheme, shared between extras_ and the caller, or returns
// null when none could be started. Close it through CloseExtra, since letting go of the caller's
// pointer leaves it open in the map.
std::shared_ptr<Harness::Extra> Harness::OpenExtra(int kind, bool read, int receiveBuffer,
                                                   const char* from) {
    bool done = false;
    const int fd = ConnectTo(ports_[static_cast<std::size_t>(kind)], done,
                             from != nullptr ? from : kExtraAddress, receiveBuffer);
    if (fd < 0)
        return nullptr;
    auto extra = std::make_shared<Extra>();
    // Identifiers count upwards and are looked up in a map, so a late event for a closed
    // connection finds nothing. That is why the tag needs no generation.
    extra->Id = nextExtra_++;
    extra->Fd = fd;
    extra->Read = read;
    extra->Connected = done;
    extras_[extra->Id] = extra;
    // With read false no input is watched or taken, so the receive buffer can fill up. The peer's
    // close is watched in either case.
    Watch(fd, Tag(kExtraTag, 0, extra->Id),
          (done ? 0u : static_cast<std::uint32_t>(EPOLLOUT)) | (read ? EPOLLIN : 0u) | EPOLLRDHUP,
          true);
    return extra;
}

// Brings epoll in line with Read and WantWrite; call it after changing either. Once the peer has
// closed, the descriptor is no longer in the epoll set and there is nothing to modify.
void Harness::UpdateExtra(const std::shared_ptr<Extra>& extra) {
    if (extra->Fd < 0 || extra->PeerClosed)
        return;
    const bool out = !extra->Connected || extra->WantWrite;
    Watch(extra->Fd, Tag(kExtraTag, 0, extra->Id),
          (out ? static_cast<std::uint32_t>(EPOLLOUT) : 0u) | (extra->Read ? EPOLLIN : 0u) |
              EPOLLRDHUP,
          false);
}

// Removes from the caller's list what either side has closed. A connection the peer ended before
// it was established adds to failed; one that had been connected, or that was closed from here,
// does not.
void Harness::ReapClosedExtras(std::vector<std::shared_ptr<Extra>>& open, std::uint64_t& failed) {
    std::erase_if(open, [&](const std::shared_ptr<Extra>& e) {
        if (e->Fd >= 0 && !e->PeerClosed)
            return false;
        if (e->PeerClosed && !e->Connected)
            ++failed;
        CloseExtra(e, false);
        return true;
    });
}

// Opens a connection that closes itself as soon as it is established, without sending anything. If
// the handshake completes at once, the returned object is already closed. The callback holds the
// connection, a cycle that ends when ExtraEvent takes it out or CloseExtra clears it.
std::shared_ptr<Harness::Extra> Harness::OpenClosingExtra(int kind, const char* from) {
    auto extra = OpenExtra(kind, false, 0, from);
    if (!extra)
        return nullptr;
    auto close = [this, extra](Extra&) { CloseExtra(extra, false); };
    if (extra->Connected)
        close(*extra);
    else
        extra->OnConnected = close;
    return extra;
}

// Accepts null and connections already closed, so calling it twice does no harm. With reset the
// peer sees an abrupt end instead of an orderly one. The pointer passed in must not live inside a
// callback still stored in the connection, because the callbacks are destroyed on the way.
void Harness::CloseExtra(const std::shared_ptr<Extra>& extra, bool reset) {
    if (!extra)
        return;
    if (extra->Fd >= 0) {
        if (reset) {
            const linger hard{1, 0};
            ::setsockopt(extra->Fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(extra->Fd);
        extra->Fd = -1;
    }
    // The callbacks often hold the connection itself; dropping them ends that cycle.
    extra->OnConnected = nullptr;
    extra->OnWritable = nullptr;
    extras_.erase(extra->Id);
}

void Harness::ExtraEvent(std::uint32_t id, std::uint32_t events) {
    const auto it = extras_.find(id);
    if (it == extras_.end() || it->second->Fd < 0)
        return;
    // A copy and not a reference into the map: callbacks may call CloseExtra, which erases the
    // map's entry while this function still uses the object.
    const std::shared_ptr<Extra> extra = it->second;
    auto peerClosed = [&] {
        // The descriptor stays open so that the owner decides when this side closes. It must leave
        // the epoll set, though, or the lasting hang-up condition would wake the loop on every
        // turn.
        extra->PeerClosed = true;
        extra->PeerClosedAt = Clock::now();
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, extra->Fd, nullptr);
    };
    if (!extra->Connected) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0)
            return;
        if (SocketError(extra->Fd) != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) {
            peerClosed();
            return;
        }
        extra->Connected = true;
        UpdateExtra(extra);
        // Taken out first: the callback may close the connection, which drops the callbacks.
        if (auto onConnected = std::move(extra->OnConnected)) {
            extra->OnConnected = nullptr;
            onConnected(*extra);
        }
        // Input that arrived together with the handshake is not lost; epoll reports it again on
        // the next turn.
        return;
    }
    if ((events & EPOLLIN) != 0 && extra->Read) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(extra->Fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                extra->Received += static_cast<std::uint64_t>(n);
                if (extra->KeepInput)
                    extra->In.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            return peerClosed();
        }
    }
    // Comes after the input, so bytes sent before the close are counted. A peer that closed just
    // its sending side is treated as closed too.
    if ((events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0)
        return peerClosed();
    if ((events & EPOLLOUT) != 0 && extra->WantWrite && extra->OnWritable) {
        // Called through a copy, because the callback may close the connection, and CloseExtra
        // would then destroy the function while it is running.
        const auto onWritable = extra->OnWritable;
        onWritable(*extra);
    }
}

// ---------------------------------------------------------------------------------------------
// Phases

Phase& Harness::BeginPhase(const std::string& name) {
    phases_.emplace_back();
    phase_ = &phases_.back();
    phase_->Name = name;
    phase_->Start = Clock::now();
    // The system's counter runs since boot, so EndPhase needs this starting value to form the
    // difference.
    phase_->ListenOverflowsAtStart = ListenOverflows();
    phase_->PanelReplies.assign(panels_.size(), 0);
    for (auto& panel : panels_) {
        // A panel that was waiting when the phase began counts its request in this phase too.
        if (panel->St == Panel::State::Waiting)
            ++phase_->Requests;
    }
    return *phase_;
}

// Completes the figures that need an end time and returns the finished phase. BeginPhase must have
// come first; otherwise the result would refer to idle_, which is wiped below.
Phase& Harness::EndPhase() {
    Phase& phase = *phase_;
    phase.End = Clock::now();
    phase.ListenOverflows = ListenOverflows() - phase.ListenOverflowsAtStart;
    for (int k = 0; k < kKindCount && k < PanelCount(); ++k) {
        const auto kind = static_cast<std::size_t>(k);
        // The silence up to the end counts as well. If a port last replied at 8 s and the phase
        // ends at 10 s, its gap is at least 2000 ms; with no reply at all it is the whole phase.
        const TimePoint since = std::max(lastPortReply_[kind], phase.Start);
        phase.MaxGapMs[kind] = std::max(phase.MaxGapMs[kind], MsBetween(since, phase.End));
    }
    if (probe_) {
        // A probe still waiting for its row: acknowledged, its wait so far is the window's.
        if (probeAcked_)
            phase.WindowMaxMs = std::max(phase.WindowMaxMs, MsBetween(probeAt_, phase.End));
        // While probing stays on, the open probe is kept and its row is recorded in whichever
        // phase is current by then.
        if (!probing_) {
            CloseExtra(probe_, false);
            probe_.reset();
        }
    }
    if (phase.PanelReplies.size() < panels_.size())
        phase.PanelReplies.resize(panels_.size());
    // Later events count into idle_, which is emptied here, so activity between two phases shows
    // up in neither.
    phase_ = &idle_;
    idle_ = Phase{};
    return phase;
}

// ---------------------------------------------------------------------------------------------
// Process figures

std::string Harness::ResidentParts(pid_t pid) {
    // If the process is gone the file does not open, no line is read and the result is empty.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, parts;
    while (std::getline(status, line)) {
        for (const char* key : {"RssAnon:", "RssFile:", "RssShmem:"}) {
            if (line.rfind(key, 0) == 0) {
                // The kernel gives kB, and the division rounds down: 2047 kB is shown as 1 MiB.
                parts += (parts.empty() ? "" : ", ") + std::string(key, std::strlen(key) - 1) +
                         " " + std::to_string(std::atol(line.c_str() + std::strlen(key)) / 1024) +
                         " MiB";
            }
        }
    }
    return parts;
}

// Reads a counter that covers all listening sockets of the network namespace, not just the
// followed server's, and so makes sense as a difference. Returns -1 when the counter cannot be
// found.
long Harness::ListenOverflows() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names, values;
    // The file comes in pairs of lines, names above values, both with the same prefix. Reading
    // them word by word in step keeps each name beside its value.
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "ListenOverflows")
                return std::atol(value.c_str());
        }
    }
    return -1;
}

// Bytes in the send queue that the peer's system has not acknowledged. The -1 on failure differs
// from 0, so Probe does not take an error for a delivered byte.
int Harness::Unacknowledged(int fd) {
    int bytes = 0;
    return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

// Counts the entries under /proc, leaving out "." and "..". Returns -1 when the directory cannot
// be opened, for instance because the process has ended.
int Harness::CountFds(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++n;
    }
    ::closedir(dir);
    return n;
}

// The kernel keeps at most 15 characters of a thread's name, so a longer name matches nothing. A
// process that is gone gives 0 here, unlike CountFds.
int Harness::CountThreadsNamed(pid_t pid, const std::string& name) {
    DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (tasks == nullptr)
        return 0;
    int n = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + entry->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        n += line == name ? 1 : 0;
    }
    ::closedir(tasks);
    return n;
}

// Groups descriptors by what they point to and adds the thread names, giving text such as "2 pipe,
// 3 socket; threads: 1 main". Both maps are sorted, so two descriptions can be compared by eye.
std::string Harness::DescribeFds(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr)
        return "";
    std::map<std::string, int> kinds;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[256] = {};
        // readlink adds no terminating NUL, so the string is built from the returned length. A
        // descriptor closed since the directory was read is listed as "?".
        const ssize_t n =
            ::readlink((base + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        std::string what = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
        // "socket:[123]" and the like: the kind, not the inode ("anon_inode:[eventfd]" stays).
        if (const auto bracket = what.find(":[");
            bracket != std::string::npos && bracket + 2 < what.size() &&
            std::isdigit(static_cast<unsigned char>(what[bracket + 2])) != 0)
            what.resize(bracket);
        ++kinds[what];
    }
    ::closedir(dir);
    // The threads too, by name: a thread of a library may hold descriptors of its own.
    std::map<std::string, int> threads;
    if (DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            ++threads[name];
        }
        ::closedir(tasks);
    }
    std::string text;
    for (const auto& [what, count] : kinds)
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + what;
    text += "; threads:";
    for (const auto& [name, count] : threads)
        text += " " + std::to_string(count) + " " + name;
    return text;
}

// Total resident memory as the kernel reports it, in kB, or -1 when the process is gone or the
// line is absent.
long Harness::ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

}  // namespace kelvo::soak
