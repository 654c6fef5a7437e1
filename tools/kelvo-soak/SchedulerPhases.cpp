// The phases about how the panels share the simulator link: a pipelining flooder beside an honest
// panel, eight panels on one port against eight on eight ports, a flooder while the simulator is
// stopped, and a flood of connects and closes beside thousands of idle panels. Each prints its
// figures and one summary line. They are speed figures, reported; what fails is gross: a wrong or
// lost reply, a connection the server dropped, a row not shown within seconds, a hundred megabytes
// of memory.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tools/kelvo-soak/Run.h"

namespace kelvo::soak {
namespace {

using namespace std::chrono_literals;

// A panel program that pipelines: the same request over and over without waiting for its replies.
// It either reads and checks every reply, or never reads. The server decodes each receive on its
// own (the text before its first NUL; the rest of the receive is dropped), so a receive that
// begins or ends inside a request is answered too when what it holds decodes: "x1000,256,7" is
// the same value; "1000,256,7" (decimal) and "0,256,7" read zeros, and a bare type code ("7",
// "1", "56") is answered with its zero value. Those replies are the empty text or "0"; any other
// text is wrong.
class Flooder {
  public:
    Flooder(Harness& h, int kind, bool reads) : h_(h), reads_(reads) {
        for (int i = 0; i < 4096; ++i)
            pattern_ += kFloodRequest;
        extra_ = h_.OpenExtra(kind, reads);
        if (!extra_)
            return;
        extra_->KeepInput = reads;
        extra_->WantWrite = true;
        extra_->OnWritable = [this](Harness::Extra& e) { Send(e); };
        h_.UpdateExtra(extra_);
    }
    ~Flooder() { Close(); }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;

    // Counts the replies read so far and checks each.
    void Drain() {
        if (!extra_)
            return;
        std::string& in = extra_->In;
        std::size_t from = 0, nul;
        while ((nul = in.find('\0', from)) != std::string::npos) {
            const std::string_view reply = std::string_view(in).substr(from, nul - from);
            if (reply == kFloodReply) {
                ++replies_;
            } else if (reply.empty() || reply == "0") {
                ++fragments_;
            } else {
                if (wrong_ == 0)
                    firstWrong_ = in.substr(from, std::min<std::size_t>(nul - from, 80));
                ++wrong_;
            }
            from = nul + 1;
        }
        in.erase(0, from);
    }
    void Close() {
        if (!extra_)
            return;
        Drain();
        closedByServer_ = closedByServer_ || extra_->PeerClosed;
        h_.CloseExtra(extra_, false);
        extra_.reset();
    }
    bool Connected() const { return extra_ && extra_->Connected && !extra_->PeerClosed; }
    bool ClosedByServer() const {
        return closedByServer_ || (extra_ && extra_->PeerClosed) || sendFailed_;
    }
    std::uint64_t Requests() const { return sent_ / kFloodRequest.size(); }
    std::uint64_t Replies() const { return replies_; }
    std::uint64_t Fragments() const { return fragments_; }
    std::uint64_t Wrong() const { return wrong_; }
    const std::string& FirstWrong() const { return firstWrong_; }
    bool Reads() const { return reads_; }

  private:
    void Send(Harness::Extra& e) {
        const std::size_t at = sent_ % pattern_.size();
        const ssize_t n = ::send(e.Fd, pattern_.data() + at, pattern_.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += static_cast<std::uint64_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            sendFailed_ = true;
            e.WantWrite = false;
            h_.UpdateExtra(extra_);
        }
    }

    Harness& h_;
    bool reads_;
    std::string pattern_;
    std::shared_ptr<Harness::Extra> extra_;
    std::uint64_t sent_ = 0, replies_ = 0, fragments_ = 0, wrong_ = 0;
    std::string firstWrong_;
    bool closedByServer_ = false, sendFailed_ = false;
};

double PerSecond(std::uint64_t count, double seconds) {
    return static_cast<double>(count) / std::max(seconds, 0.001);
}

std::string Mib(long kib) {
    return Fixed(static_cast<double>(kib) / 1024.0, 1) + " MiB";
}

// The connect/close flood's own source addresses, so that its connections do not run out of ports
// for one address (each closed one waits in TIME_WAIT for a minute).
constexpr const char* kFloodAddresses[] = {"127.2.0.1", "127.2.0.2", "127.2.0.3", "127.2.0.4",
                                           "127.2.0.5", "127.2.0.6", "127.2.0.7", "127.2.0.8"};
// The new panels after the rows flood: one on another port, one on the flood's own.
constexpr const char* kNewcomerAddresses[] = {"127.0.0.6", "127.0.0.7"};

}  // namespace

Phase& Run::MeasurePanels(const std::string& name, Ms length, double& seconds,
                          const std::function<void()>& tick) {
    Phase& p = h_->BeginPhase(name);
    h_->SetAsking(true);
    h_->RunFor(length, tick);
    seconds = MsBetween(p.Start, Clock::now()) / 1000.0;
    h_->SetAsking(false);
    h_->Run(
        Clock::now() + Ms(config_.FaultTimeoutMs) + 1s, [&] { return h_->Waiting() == 0; }, tick);
    h_->EndPhase();
    return p;
}

bool Run::RestartSim(int microseconds) {
    Heading("the stand-in restarted with exchanges of " + Fixed(microseconds / 1000.0, 1) + " ms");
    h_->Signal(*sim_, SIGKILL);
    h_->WaitExit(*sim_, 10s);
    const TimePoint startedAt = Clock::now();
    if (!StartSim({"--exchange-cost", std::to_string(microseconds)})) {
        Check(false, "the stand-in restarted");
        return false;
    }
    exchangeCostUs_ = microseconds;
    // The server finds the old one gone at its next exchange: one panel asks until the new one
    // answers it.
    h_->SetAsking(true);
    h_->OpenPanels(1);
    const bool served = h_->Run(Clock::now() + 40s, [&] {
        return h_->LinkState() == "CONNECTED" && h_->PanelCount() == 1 &&
               h_->EveryPanelServedSince(startedAt);
    });
    h_->SetAsking(false);
    h_->Run(Clock::now() + 5s, [&] { return h_->Waiting() == 0; });
    h_->ClosePanels();
    h_->Run(Clock::now() + 10s, [&] { return h_->Rows() == 0; });
    Check(served, "the server serves from the new stand-in (" +
                      Fixed(MsBetween(startedAt, Clock::now()), 0) + " ms)");
    return served;
}

void Run::SchedulerPhases() {
    const bool window = std::find(config_.RowsFloodServers.begin(), config_.RowsFloodServers.end(),
                                  "window") != config_.RowsFloodServers.end();
    if (config_.Wants("rows-flood") && window)
        RowsFlood("window");
    if (config_.Wants("one-port") && RestartSim(5000))
        OnePortVsEightPorts();
    if ((config_.Wants("flooder") || config_.Wants("stopped-flooder")) && RestartSim(2000)) {
        if (config_.Wants("flooder"))
            FlooderBesideHonest();
        if (config_.Wants("stopped-flooder"))
            StoppedWithFlooder();
    }
    if (exchangeCostUs_ != 0)
        RestartSim(0);
}

// One honest panel (one request, its reply, the next) alone, then beside a flooder on another
// port that pipelines without waiting: once one that reads its replies, once one that never does.
// The honest panel's rate beside it over its rate alone is the share the flooder leaves it.
void Run::FlooderBesideHonest() {
    const std::string honest = Section(config_.HonestKind), flood = Section(config_.FloodKind);
    Heading("scheduler: an honest " + honest + " panel beside a flooder on " + flood + " (" +
            Fixed(ExchangeMs(), 1) + " ms exchanges)");
    const Ms length = std::chrono::seconds(config_.MeasureSeconds);
    h_->SetAsking(false);
    h_->OpenPanels(1, config_.HonestKind);
    Check(h_->Run(Clock::now() + 10s, [&] { return h_->Connected() == 1; }),
          "the honest panel connected and listed");
    double aloneSeconds = 0;
    Phase& alone = MeasurePanels("honest panel alone", length, aloneSeconds);
    PrintPhase(alone, false);
    const double aloneRate = PerSecond(alone.Replies, aloneSeconds);
    Check(alone.Wrong == 0 && alone.Lost == 0 && alone.Replies > 0,
          "alone: replies right and none lost (" + std::to_string(alone.Replies) + " replies, " +
              std::to_string(alone.Wrong) + " wrong, " + std::to_string(alone.Lost) + " lost)");
    std::string line = "flooder beside an honest panel (" + Fixed(ExchangeMs(), 1) +
                       " ms exchanges): alone " + Fixed(aloneRate, 0) + "/s, p50 " +
                       Fixed(Percentile(alone.LatencyUs, 0.5), 2) + " ms, p99 " +
                       Fixed(Percentile(alone.LatencyUs, 0.99), 2) + " ms";
    for (const bool reads : {true, false}) {
        const std::string kind = reads ? "a flooder that reads" : "a flooder that never reads";
        Note("beside " + kind + ":");
        const long rssBefore = Harness::ResidentKiB(server_->Pid);
        Flooder flooder(*h_, config_.FloodKind, reads);
        // Under way before the measurement: its requests are in the server.
        const bool going = h_->Run(Clock::now() + 10s, [&] {
            flooder.Drain();
            return flooder.Connected() && flooder.Requests() > 1000 &&
                   (!reads || flooder.Replies() > 0);
        });
        Check(going, "the flooder is connected and " + std::string(reads ? "served" : "sending") +
                         " before the measurement");
        const std::uint64_t repliesBefore = flooder.Replies(), requestsBefore = flooder.Requests(),
                            fragmentsBefore = flooder.Fragments();
        double seconds = 0;
        Phase& beside = MeasurePanels(std::string("honest panel beside ") + kind, length, seconds,
                                      [&] { flooder.Drain(); });
        flooder.Drain();
        const std::uint64_t flooderReplies = flooder.Replies() - repliesBefore;
        const std::uint64_t flooderRequests = flooder.Requests() - requestsBefore;
        const std::uint64_t flooderFragments = flooder.Fragments() - fragmentsBefore;
        const long rssDuring = Harness::ResidentKiB(server_->Pid);
        const bool flooderClosed = flooder.ClosedByServer();
        flooder.Close();
        PrintPhase(beside, false);
        const double rate = PerSecond(beside.Replies, seconds);
        const double ratio = aloneRate > 0 ? rate / aloneRate : 0;
        const double p99 = Percentile(beside.LatencyUs, 0.99);
        Note("honest: " + Fixed(rate, 1) + " replies/s = " + Fixed(ratio, 2) +
             " of alone (target 0.8); p99 " + Fixed(p99, 1) +
             " ms = " + Fixed(p99 / ExchangeMs(), 1) + " exchanges (target 3)");
        Note("flooder: " + std::to_string(flooderRequests) + " requests sent, " +
             std::to_string(flooderReplies) + " replies (" +
             Fixed(PerSecond(flooderReplies, seconds), 0) + "/s) and " +
             std::to_string(flooderFragments) + " zero values to receives cut inside a request, " +
             std::to_string(flooder.Wrong()) + " wrong; " +
             (flooderClosed ? "closed by the server" : "kept open") + "; server resident " +
             Mib(rssBefore) + " -> " + Mib(rssDuring));
        Check(beside.Wrong == 0 && flooder.Wrong() == 0,
              "no wrong reply to either (" + std::to_string(beside.Wrong) + ", " +
                  std::to_string(flooder.Wrong()) + ")" +
                  (flooder.FirstWrong().empty() ? "" : ": \"" + flooder.FirstWrong() + "\""));
        Check(beside.Lost == 0 && beside.Replies > 0,
              "the honest panel is answered beside it (" + std::to_string(beside.Replies) +
                  " replies, " + std::to_string(beside.Lost) + " lost)");
        Check(beside.DroppedByServer == 0, "the honest panel's connection held");
        if (reads)
            Check(flooderReplies > 0, "the flooder that reads gets replies too");
        Check(rssDuring - rssBefore <= config_.GrowthLimitMiB * 1024,
              "the server's resident memory grew less than " +
                  std::to_string(config_.GrowthLimitMiB) + " MiB (" + Mib(rssBefore) + " -> " +
                  Mib(rssDuring) + ")");
        // The server may still hold the flooder's requests: the honest panel alone again, until
        // its replies come as fast as before.
        Phase& after = h_->BeginPhase("honest panel after the flooder left");
        h_->SetAsking(true);
        const double fast = std::max(10 * ExchangeMs(), 20.0);
        const bool recovered = h_->Run(Clock::now() + 60s, [&] {
            const auto& l = after.LatencyUs;
            return l.size() >= 20 && std::all_of(l.end() - 20, l.end(), [&](std::uint32_t us) {
                       return us / 1000.0 < fast;
                   });
        });
        const double recoveredMs = MsBetween(after.Start, Clock::now());
        h_->SetAsking(false);
        h_->Run(Clock::now() + Ms(config_.FaultTimeoutMs) + 1s, [&] { return h_->Waiting() == 0; });
        h_->EndPhase();
        Note("after the flooder left: 20 replies in a row within " + Fixed(fast, 0) + " ms " +
             (recovered ? "after " + Fixed(recoveredMs, 0) + " ms" : std::string("never")));
        Check(after.Wrong == 0 && after.Lost == 0, "after it left: no wrong or lost reply (" +
                                                       std::to_string(after.Wrong) + ", " +
                                                       std::to_string(after.Lost) + ")");
        line += std::string("; beside one that ") + (reads ? "reads" : "never reads") + ": " +
                Fixed(rate, 1) + "/s = " + Fixed(ratio, 2) + " of alone, p99 " + Fixed(p99, 1) +
                " ms = " + Fixed(p99 / ExchangeMs(), 1) + " exchanges, flooder " +
                std::to_string(flooderReplies) + " replies (" +
                Fixed(PerSecond(flooderReplies, seconds), 0) + "/s)";
    }
    h_->ClosePanels();
    h_->Run(Clock::now() + 10s, [&] { return h_->Rows() == 0; });
    summary_.push_back(line);
}

// Eight honest panels on one port, then eight on eight ports: the panels of one port must not be
// served at a fraction of what the same panels get spread over the ports.
void Run::OnePortVsEightPorts() {
    const std::string honest = Section(config_.HonestKind);
    Heading("scheduler: 8 panels on one port (" + honest + ") against 8 on 8 ports (" +
            Fixed(ExchangeMs(), 1) + " ms exchanges)");
    const Ms length = std::chrono::seconds(config_.MeasureSeconds);
    h_->SetAsking(false);
    double total[2] = {}, slowest[2] = {};
    for (const bool onePort : {true, false}) {
        h_->OpenPanels(8, onePort ? config_.HonestKind : -1);
        const bool listed =
            h_->Run(Clock::now() + 10s, [&] { return h_->Connected() == 8 && h_->Rows() == 8; });
        Check(listed, "8 panels connected and listed (" + std::to_string(h_->Connected()) +
                          " connected, " + std::to_string(h_->Rows()) + " rows)");
        double seconds = 0;
        Phase& p = MeasurePanels(onePort ? "8 panels on one port" : "8 panels on 8 ports", length,
                                 seconds);
        Note(onePort ? "on one port:" : "on 8 ports:");
        PrintPhase(p, false);
        const std::uint64_t least =
            p.PanelReplies.empty()
                ? 0
                : *std::min_element(p.PanelReplies.begin(), p.PanelReplies.end());
        total[onePort ? 0 : 1] = PerSecond(p.Replies, seconds);
        slowest[onePort ? 0 : 1] = PerSecond(least, seconds);
        Note(Fixed(total[onePort ? 0 : 1], 0) + " replies/s in all, the slowest panel " +
             Fixed(slowest[onePort ? 0 : 1], 1) + "/s");
        Check(p.Wrong == 0 && p.Lost == 0 && p.DroppedByServer == 0,
              "no wrong or lost reply, no panel dropped (" + std::to_string(p.Wrong) + ", " +
                  std::to_string(p.Lost) + ", " + std::to_string(p.DroppedByServer) + ")");
        Check(least > 0, "every panel was answered");
        h_->ClosePanels();
        h_->Run(Clock::now() + 10s, [&] { return h_->Rows() == 0; });
    }
    const double ratio = total[1] > 0 ? total[0] / total[1] : 0;
    Note("one port / eight ports: " + Fixed(ratio, 2) + " (target 0.9)");
    summary_.push_back("8 panels on one port vs 8 ports (" + Fixed(ExchangeMs(), 1) +
                       " ms exchanges): one port " + Fixed(total[0], 0) + "/s (slowest " +
                       Fixed(slowest[0], 1) + "/s), 8 ports " + Fixed(total[1], 0) +
                       "/s (slowest " + Fixed(slowest[1], 1) + "/s); one/eight " + Fixed(ratio, 2));
}

// The simulator stopped while a flooder keeps sending on its port, its exchange hung. On every
// other port, over and over: a new connection, timed until its row shows; then its close, timed
// until its row goes (every other time with a request of its own waiting). Then SIGCONT: every
// port serves again.
void Run::StoppedWithFlooder() {
    const std::string flood = Section(config_.FloodKind);
    Heading("scheduler: the simulator stopped while a flooder floods " + flood);
    h_->SetAsking(false);
    StoppedSimulator stopped;
    ListBeforeHang(stopped, 0);
    Flooder flooder(*h_, config_.FloodKind, true);
    const bool going = h_->Run(Clock::now() + 10s, [&] {
        flooder.Drain();
        return flooder.Replies() > 0 && flooder.Requests() > 1000;
    });
    Check(going, "the flooder is served before the stop");

    // One connection at a time per port, from an address of the port's own. The flooder's own port
    // is measured too but not judged: its connection thread may be the one in the hung exchange.
    struct Rounds {
        enum class State { Idle, Opening, Listed, Closing };
        int Kind = 0;
        std::string Address;
        std::shared_ptr<Harness::Extra> Conn;
        State St = State::Idle;
        TimePoint At{}, Next{};
        bool WithRequest = false;
        std::vector<double> AddMs, RemoveMs, RemoveWithRequestMs;
        int Failed = 0;
    };
    std::vector<Rounds> ports;
    for (int k = 0; k < kKindCount; ++k) {
        Rounds r;
        r.Kind = k;
        r.Address = "127.0.0." + std::to_string(20 + k);
        ports.push_back(std::move(r));
    }
    auto base = StoppedRowHook(stopped);
    h_->OnRowAdded([&](const std::string& address, TimePoint at) {
        base(address, at);
        for (auto& r : ports) {
            if (r.St == Rounds::State::Opening && address == r.Address) {
                r.AddMs.push_back(MsBetween(r.At, at));
                r.St = Rounds::State::Listed;
            }
        }
    });
    h_->OnRowRemoved([&](int kind, TimePoint at) {
        for (auto& r : ports) {
            if (r.Kind == kind && r.St == Rounds::State::Closing) {
                (r.WithRequest ? r.RemoveWithRequestMs : r.RemoveMs).push_back(MsBetween(r.At, at));
                r.WithRequest = !r.WithRequest;
                r.St = Rounds::State::Idle;
                r.Next = at + 50ms;
            }
        }
    });
    auto tick = [&] {
        flooder.Drain();
        const TimePoint now = Clock::now();
        for (auto& r : ports) {
            if (r.St == Rounds::State::Idle && now >= r.Next) {
                r.Conn = h_->OpenExtra(r.Kind, false, 0, r.Address.c_str());
                r.At = now;
                if (r.Conn)
                    r.St = Rounds::State::Opening;
                else
                    r.Next = now + 100ms;
            } else if (r.St == Rounds::State::Opening && r.Conn->PeerClosed) {
                ++r.Failed;
                h_->CloseExtra(r.Conn, false);
                r.St = Rounds::State::Idle;
                r.Next = now + 100ms;
            } else if (r.St == Rounds::State::Listed) {
                // A request that needs an exchange, so it waits behind the hung one.
                if (r.WithRequest && r.Conn->Connected && r.Conn->Fd >= 0) {
                    [[maybe_unused]] ssize_t n = ::send(r.Conn->Fd, kFloodRequest.data(),
                                                        kFloodRequest.size(), MSG_NOSIGNAL);
                }
                h_->CloseExtra(r.Conn, false);
                r.At = now;
                r.St = Rounds::State::Closing;
            }
        }
    };
    Phase& p = h_->BeginPhase("simulator stopped with a flooder");
    const std::uint64_t repliesBefore = flooder.Replies();
    ProbeDuringHang(stopped, std::chrono::seconds(config_.StoppedFloodSeconds), tick);
    flooder.Drain();
    const std::uint64_t repliesDuring = flooder.Replies() - repliesBefore;
    h_->OnRowAdded({});
    h_->OnRowRemoved({});
    const HangFigures hang = MeasureHang(stopped);
    const TimePoint resumeAt = Clock::now();
    h_->Signal(*sim_, SIGCONT);

    // What was still waiting at the end of the hang counts as waiting until then.
    double addMax = 0, removeMax = 0, removeWithRequestMax = 0;
    double ownAdd = 0, ownRemove = 0;
    int rounds = 0, pending = 0;
    std::string perPort;
    for (auto& r : ports) {
        const double waited = MsBetween(r.At, stopped.HangEnd);
        double add = 0, remove = 0, removeWithRequest = 0;
        for (double ms : r.AddMs)
            add = std::max(add, ms);
        for (double ms : r.RemoveMs)
            remove = std::max(remove, ms);
        for (double ms : r.RemoveWithRequestMs)
            removeWithRequest = std::max(removeWithRequest, ms);
        if (r.St == Rounds::State::Opening)
            add = std::max(add, waited);
        if (r.St == Rounds::State::Closing)
            (r.WithRequest ? removeWithRequest : remove) =
                std::max(r.WithRequest ? removeWithRequest : remove, waited);
        pending += (r.St == Rounds::State::Opening || r.St == Rounds::State::Closing) ? 1 : 0;
        rounds += static_cast<int>(r.RemoveMs.size() + r.RemoveWithRequestMs.size());
        if (r.Kind == config_.FloodKind) {
            ownAdd = add;
            ownRemove = std::max(remove, removeWithRequest);
        } else {
            addMax = std::max(addMax, add);
            removeMax = std::max(removeMax, remove);
            removeWithRequestMax = std::max(removeWithRequestMax, removeWithRequest);
        }
        perPort += " " + Section(r.Kind) + " " + Fixed(add, 0) + "/" + Fixed(remove, 0) + "/" +
                   Fixed(removeWithRequest, 0);
        if (r.Conn)
            h_->CloseExtra(r.Conn, false);
        if (r.Failed > 0)
            Note(Section(r.Kind) + ": " + std::to_string(r.Failed) + " connections failed");
    }
    Note("hang of " + Fixed(MsBetween(stopped.StoppedAt, stopped.HangEnd), 0) + " ms; " +
         std::to_string(rounds) + " connects and closes, " + std::to_string(pending) +
         " still waiting for their row at its end; the flooder sent " +
         std::to_string(flooder.Requests()) + " requests in all, " + std::to_string(repliesDuring) +
         " answered during the hang");
    Note(
        "per port, the longest wait in ms for a row added / removed / removed with a request "
        "waiting:" +
        perPort);
    Note("new connections every " + std::to_string(kStoppedProbeEvery.count()) +
         " ms over all ports (" + flood + " too): " + std::to_string(hang.Taken) + " of " +
         std::to_string(stopped.Fresh.size()) + " taken, longest " + Fixed(hang.TakenMax, 0) +
         " ms; " + std::to_string(hang.Rows) + " listed, longest " + Fixed(hang.RowMax, 0) + " ms");
    const double bound = config_.RowBoundMs;
    Check(addMax <= bound, "on every other port a new connection's row showed within " +
                               Fixed(bound, 0) + " ms (longest " + Fixed(addMax, 0) +
                               " ms; target 100 ms)");
    Check(std::max(removeMax, removeWithRequestMax) <= bound,
          "on every other port a closed connection's row went within " + Fixed(bound, 0) +
              " ms (longest " + Fixed(removeMax, 0) + " ms, with a request waiting " +
              Fixed(removeWithRequestMax, 0) + " ms; target 100 ms)");

    // Every port serves again after SIGCONT, the flooder still flooding; what was asked before the
    // link came back may go unanswered.
    h_->CloseExtra(stopped.Asker, false);
    for (auto& c : stopped.Fresh)
        h_->CloseExtra(c.Extra, false);
    h_->SetAsking(true);
    h_->OpenPanels(kKindCount);
    const bool served = h_->Run(
        resumeAt + 30s + Ms(config_.RecoveryLimitMs),
        [&] { return h_->PanelCount() == kKindCount && h_->EveryPanelServedSince(resumeAt); },
        [&] { flooder.Drain(); });
    const double servedMs = MsBetween(resumeAt, Clock::now());
    Check(served,
          "after SIGCONT a new panel on every port is served (" + Fixed(servedMs, 0) + " ms)");
    h_->EndPhase();
    h_->ClearOutage();
    PrintPhase(p, false);
    // Then as long as a fault phase with nothing lost and nothing wrong.
    double seconds = 0;
    Phase& after = MeasurePanels("after the stopped simulator resumed", FaultTime(), seconds,
                                 [&] { flooder.Drain(); });
    flooder.Close();
    Note("after the resume, beside the flooder:");
    PrintPhase(after, false);
    Check(after.Wrong == 0 && after.Lost == 0 && flooder.Wrong() == 0,
          "after the resume: no wrong or lost reply (" + std::to_string(after.Wrong) + " wrong, " +
              std::to_string(after.Lost) + " lost, flooder " + std::to_string(flooder.Wrong()) +
              " wrong)");
    h_->ClosePanels();
    const bool empty = h_->Run(Clock::now() + 30s, [&] { return h_->Rows() == 0; });
    Check(empty, "the client list returns to empty (" + std::to_string(h_->Rows()) + " rows)");
    summary_.push_back("simulator stopped with a flooder on " + flood +
                       ", other ports: row added max " + Fixed(addMax, 0) +
                       " ms, row removed max " + Fixed(removeMax, 0) +
                       " ms (with a request waiting " + Fixed(removeWithRequestMax, 0) +
                       " ms); its own port: added " + Fixed(ownAdd, 0) + " ms, removed " +
                       Fixed(ownRemove, 0) + " ms; new connections taken " +
                       Fixed(hang.TakenMax, 0) + " ms, listed " + Fixed(hang.RowMax, 0) +
                       " ms; every port served " + Fixed(servedMs, 0) + " ms after SIGCONT");
}

// Thousands of idle panels listed, then connects and closes as fast as they go on one port beside
// them. Afterwards a new panel's row must show soon, the list must add up, and the server's memory
// must not have grown by the flood.
void Run::RowsFlood(const std::string& server) {
    const std::string flood = Section(config_.RowsFloodKind);
    Heading("scheduler: rows flood on the " + server +
            " server: " + std::to_string(config_.RowsPanels) + " idle panels, " +
            std::to_string(config_.RowsFloodSeconds) + " s of connect/close on " + flood);
    const pid_t pid = server_->Pid;
    const int n = config_.RowsPanels;
    h_->SetAsking(false);
    const TimePoint opening = Clock::now();
    h_->OpenPanels(n);
    const bool listed = h_->Run(opening + 120s + Ms(n * 10),
                                [&] { return h_->Connected() == n && h_->Rows() == n; });
    const double listedMs = MsBetween(opening, Clock::now());
    Check(listed, "every idle panel connected and listed (" + std::to_string(h_->Connected()) +
                      " connected, " + std::to_string(h_->Rows()) + " rows, " + Fixed(listedMs, 0) +
                      " ms)");

    Phase& p = h_->BeginPhase("rows flood (" + server + ")");
    const long rssStart = Harness::ResidentKiB(pid);
    long rssPeak = rssStart;
    std::vector<std::shared_ptr<Harness::Extra>> open;
    std::uint64_t made = 0, failed = 0;
    TimePoint nextSample{};
    h_->RunFor(std::chrono::seconds(config_.RowsFloodSeconds), [&] {
        h_->ReapClosedExtras(open, failed);
        while (open.size() < 200) {
            auto extra = h_->OpenClosingExtra(config_.RowsFloodKind,
                                              kFloodAddresses[made % std::size(kFloodAddresses)]);
            if (!extra)
                break;
            ++made;
            open.push_back(extra);
        }
        const TimePoint now = Clock::now();
        if (now >= nextSample) {
            nextSample = now + 1s;
            rssPeak = std::max(rssPeak, Harness::ResidentKiB(pid));
        }
    });
    for (auto& e : open)
        h_->CloseExtra(e, false);
    const TimePoint floodEnd = Clock::now();
    const long rssEnd = Harness::ResidentKiB(pid);
    rssPeak = std::max(rssPeak, rssEnd);

    // A new panel right after the flood on another port and one on the flood's own: how long
    // until the window shows each.
    const int newcomerKinds[] = {config_.HonestKind, config_.RowsFloodKind};
    std::optional<double> newcomerMs[2];
    h_->OnRowAdded([&](const std::string& address, TimePoint at) {
        for (int i = 0; i < 2; ++i) {
            if (address == kNewcomerAddresses[i] && !newcomerMs[i])
                newcomerMs[i] = MsBetween(floodEnd, at);
        }
    });
    std::shared_ptr<Harness::Extra> newcomers[2];
    for (int i = 0; i < 2; ++i)
        newcomers[i] = h_->OpenExtra(newcomerKinds[i], false, 0, kNewcomerAddresses[i]);
    h_->Run(floodEnd + 60s, [&] { return newcomerMs[0] && newcomerMs[1]; });
    h_->OnRowAdded({});
    double newcomerWait[2];
    for (int i = 0; i < 2; ++i)
        newcomerWait[i] = newcomerMs[i].value_or(MsBetween(floodEnd, Clock::now()));
    // The list adds up: per kind, the idle panels' rows and the newcomers'.
    int resets = 0;
    const TimePoint settling = Clock::now();
    const bool addsUp = SettleRows(
        [&] {
            const auto connected = h_->ConnectedByKind();
            const auto& rows = h_->RowsByKind();
            for (int k = 0; k < kKindCount; ++k) {
                const auto kind = static_cast<std::size_t>(k);
                const int extra = (k == newcomerKinds[0] ? 1 : 0) + (k == newcomerKinds[1] ? 1 : 0);
                if (rows[kind] != connected[kind] + extra)
                    return false;
            }
            return h_->Connected() == n;
        },
        60s, resets);
    const double settledMs = MsBetween(floodEnd, Clock::now());
    const long rssSettled = Harness::ResidentKiB(pid);
    h_->EndPhase();
    PrintPhase(p, false);
    Note(std::to_string(made) + " connections opened and closed on " + flood + " (" +
         std::to_string(failed) + " failed to connect); " + std::to_string(resets) +
         " resets to connections only the server's end held");
    Note("server resident: " + Mib(rssStart) + " at the flood's start, peak " + Mib(rssPeak) +
         ", " + Mib(rssEnd) + " at its end (+" + Mib(rssEnd - rssStart) + "), " + Mib(rssSettled) +
         " once the list added up");
    const std::string newRows = Fixed(newcomerWait[0], 0) + " ms on " + Section(newcomerKinds[0]) +
                                ", " + Fixed(newcomerWait[1], 0) + " ms on " + flood;
    Note("a new panel's row showed " + newRows +
         " after the flood's end (target 100 ms); the list added up " + Fixed(settledMs, 0) +
         " ms after it (" + Fixed(MsBetween(settling, Clock::now()), 0) + " ms after those rows)");
    Check(p.DroppedByServer == 0,
          "no idle panel was disconnected (" + std::to_string(p.DroppedByServer) + ")");
    for (int i = 0; i < 2; ++i)
        Check(newcomerMs[i] && *newcomerMs[i] <= config_.RowBoundMs,
              "a new panel's row on " + Section(newcomerKinds[i]) + " showed within " +
                  std::to_string(config_.RowBoundMs) + " ms of the flood's end (" +
                  Fixed(newcomerWait[i], 0) + " ms)");
    // Every close of the flood has its row taken off by then, within seconds.
    Check(addsUp && settledMs <= config_.RowsSettleBoundMs,
          "the client list adds up within " + std::to_string(config_.RowsSettleBoundMs) +
              " ms of the flood's end (" + std::to_string(h_->Rows()) + " rows for " +
              std::to_string(h_->Connected()) + " panels and 2 new, " +
              (addsUp ? "after " + Fixed(settledMs, 0) + " ms" : std::string("not within 60 s")) +
              ")");
    Check(rssPeak - rssStart <= config_.GrowthLimitMiB * 1024,
          "the server's resident memory grew less than " + std::to_string(config_.GrowthLimitMiB) +
              " MiB during the flood (" + Mib(rssStart) + " -> peak " + Mib(rssPeak) + ")");
    for (auto& newcomer : newcomers)
        h_->CloseExtra(newcomer, false);
    h_->ClosePanels();
    const TimePoint leaving = Clock::now();
    const bool empty = h_->Run(leaving + 60s + Ms(n * 10), [&] { return h_->Rows() == 0; });
    const double emptyMs = MsBetween(leaving, Clock::now());
    Check(empty, "the client list returns to empty (" + std::to_string(h_->Rows()) + " rows, " +
                     Fixed(emptyMs, 0) + " ms)");
    summary_.push_back("rows flood (" + server + "): " + std::to_string(n) +
                       " idle panels listed in " + Fixed(listedMs, 0) + " ms; " +
                       std::to_string(made) + " connect/close on " + flood + " in " +
                       std::to_string(config_.RowsFloodSeconds) + " s; RSS " + Mib(rssStart) +
                       " -> " + Mib(rssEnd) + " (+" + Mib(rssEnd - rssStart) + "); new row " +
                       newRows + " after the flood; list added up " + Fixed(settledMs, 0) +
                       " ms after it; empty " + Fixed(emptyMs, 0) + " ms after all left");
}
// The rows flood against the headless server, after the window server has ended.
void Run::RowsFloodHeadless() {
    const bool headless =
        std::find(config_.RowsFloodServers.begin(), config_.RowsFloodServers.end(), "headless") !=
        config_.RowsFloodServers.end();
    if (!config_.Wants("rows-flood") || !headless)
        return;
    Heading("headless server start");
    if (!StartServer(config_.Headless, "server-headless")) {
        Check(false, "the headless server started and opened the link");
        for (const auto& [at, line] : server_->Lines)
            std::printf("  | %s\n", line.c_str());
        return;
    }
    RowsFlood("headless");
    StopServer();
}

}  // namespace kelvo::soak
