// The simulator stopped under load: new connections taken and listed, a panel asking, and the
// server's end on SIGTERM, all while the exchange in flight waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "tools/kelvo-soak/Run.h"

namespace kelvo::soak {

using namespace std::chrono_literals;

namespace {

// The targets while the simulator is stopped under load: a new connection taken and its row shown,
// and the end after SIGTERM. They are speed figures, reported met or missed; the benchmark measures
// them. With --check-stopped-simulator the run also checks the behaviour behind them, with bounds
// that a loaded machine's scheduling cannot break: a connection listed within a second did not
// wait for the exchange in flight (its tries take 2 s each, ten of them), and the server ends
// well before the exchange's tries would have: shut-down gives a try under way half a second, then
// ends without it.
constexpr Ms kStoppedTakenLimit{10};
constexpr Ms kStoppedRowLimit{100};
constexpr Ms kStoppedExitLimit{2000};
constexpr Ms kStoppedRowBound{1000};
constexpr Ms kStoppedExitBound{3000};

}  // namespace

// The simulator stopped (SIGSTOP) while panels are connected and asking: the server must stay
// available. Throughout the hang a new connection is made every kStoppedProbeEvery, from an address
// of its own; measured are the time until the server's side took it (its first byte acknowledged:
// it left the listening queue's handshake) and the time until the window shows its row. A panel
// asking "1" during the hang is timed too; it waits for the exchange in flight, as a request served
// alone would, so that figure is told, not judged. Then SIGTERM, still during the hang, and the
// time the server takes to end. --check-stopped-simulator checks them against bounds.
void Run::SimStoppedUnderLoad() {
    Heading("fault: simulator stopped under load, then the server ended (SIGTERM)");
    StoppedSimulator stopped;
    ListBeforeHang(stopped, config_.FaultPanels);
    Phase& p = h_->BeginPhase("simulator stopped under load");
    ProbeDuringHang(stopped, std::max<Ms>(FaultTime(), 3s));
    HangFigures figures = MeasureHang(stopped);
    EndServerDuringHang(stopped, figures);
    h_->EndPhase();
    PrintPhase(p, false);
    ReportHang(stopped, figures);
    h_->ClearOutage();
}

// Every panel connected and listed, and the asking panel with them, before the simulator stops.
void Run::ListBeforeHang(StoppedSimulator& stopped, int panels) {
    if (panels > 0) {
        h_->SetAsking(true);
        h_->OpenPanels(panels);
        const bool listed = h_->Run(
            Clock::now() + 30s, [&] { return h_->Connected() == panels && h_->Rows() == panels; });
        Check(listed, "every panel connected and listed (" + std::to_string(h_->Connected()) +
                          " connected, " + std::to_string(h_->Rows()) + " rows)");
    }
    // The window's own panel: connected and listed before the hang.
    stopped.Asker = h_->OpenExtra(0, true, 0, StoppedSimulator::kAskerAddress);
    h_->OnRowAdded(StoppedRowHook(stopped));
    h_->Run(Clock::now() + 10s, [&] { return stopped.AskerListed; });
    if (stopped.Asker)
        stopped.Asker->KeepInput = true;
    Check(stopped.AskerListed, "the asking panel is listed before the hang");
}

// Marks the asking panel listed and times the new connections' rows.
std::function<void(const std::string&, TimePoint)> Run::StoppedRowHook(StoppedSimulator& stopped) {
    return [&stopped](const std::string& address, TimePoint at) {
        if (address == StoppedSimulator::kAskerAddress) {
            stopped.AskerListed = true;
            return;
        }
        if (address != StoppedSimulator::kNewAddress)
            return;
        // Rows come in the order the server took the connections.
        for (auto& c : stopped.Fresh) {
            if (!c.RowMs) {
                c.RowMs = MsBetween(c.ConnectAt, at);
                break;
            }
        }
    };
}

// SIGSTOP, then for the hang's length a new connection every kStoppedProbeEvery, each timed until
// taken, and the asking panel's requests timed until answered.
void Run::ProbeDuringHang(StoppedSimulator& stopped, Ms hang, const std::function<void()>& tick) {
    h_->SetOutage(Clock::now() - 1s, TimePoint::max());
    h_->Signal(*sim_, SIGSTOP);
    stopped.StoppedAt = Clock::now();
    TimePoint nextConnect{}, nextAsk{};
    auto& fresh = stopped.Fresh;
    const std::shared_ptr<Harness::Extra>& asker = stopped.Asker;
    h_->RunFor(hang, [&] {
        const TimePoint now = Clock::now();
        if (now >= nextConnect) {
            nextConnect = now + kStoppedProbeEvery;
            StoppedSimulator::NewConnection c;
            c.ConnectAt = now;
            c.Extra = h_->OpenExtra(static_cast<int>(fresh.size() % kKindCount), false, 0,
                                    StoppedSimulator::kNewAddress);
            if (c.Extra) {
                auto send = [](Harness::Extra& e) {
                    [[maybe_unused]] ssize_t n = ::send(e.Fd, "0", 1, MSG_NOSIGNAL);
                };
                if (c.Extra->Connected)
                    send(*c.Extra);
                else
                    c.Extra->OnConnected = send;
                fresh.push_back(std::move(c));
            }
        }
        for (auto& c : fresh) {
            if (!c.TakenMs && c.Extra->Connected && c.Extra->Fd >= 0 &&
                Harness::Unacknowledged(c.Extra->Fd) == 0)
                c.TakenMs = MsBetween(c.ConnectAt, now);
        }
        if (asker && asker->Fd >= 0) {
            if (stopped.Asking && asker->In.find('\0') != std::string::npos) {
                stopped.AnswerMs.push_back(MsBetween(stopped.AskedAt, now));
                asker->In.clear();
                stopped.Asking = false;
                nextAsk = now + kStoppedProbeEvery;
            }
            if (!stopped.Asking && now >= nextAsk) {
                stopped.AskedAt = now;
                stopped.Asking = true;
                [[maybe_unused]] ssize_t n = ::send(asker->Fd, "1\0", 2, MSG_NOSIGNAL);
            }
        }
        if (tick)
            tick();
    });
    stopped.HangEnd = Clock::now();
}

// The longest waits of the hang; what is still open counts as waiting until the end of the hang.
Run::HangFigures Run::MeasureHang(const StoppedSimulator& stopped) const {
    HangFigures f;
    for (const auto& c : stopped.Fresh) {
        f.TakenMax =
            std::max(f.TakenMax, c.TakenMs.value_or(MsBetween(c.ConnectAt, stopped.HangEnd)));
        f.RowMax = std::max(f.RowMax, c.RowMs.value_or(MsBetween(c.ConnectAt, stopped.HangEnd)));
        f.Taken += c.TakenMs ? 1 : 0;
        f.Rows += c.RowMs ? 1 : 0;
    }
    for (double ms : stopped.AnswerMs)
        f.AnswerMax = std::max(f.AnswerMax, ms);
    if (stopped.Asking)
        f.AnswerMax = std::max(f.AnswerMax, MsBetween(stopped.AskedAt, stopped.HangEnd));
    return f;
}

// SIGTERM while the simulator is still stopped, timed until the server has ended; then the
// simulator resumes and every connection closes.
void Run::EndServerDuringHang(StoppedSimulator& stopped, HangFigures& figures) {
    const TimePoint termAt = Clock::now();
    h_->Signal(*server_, SIGTERM);
    figures.Ended = h_->WaitExit(*server_, 60s);
    figures.ExitMs = MsBetween(termAt, Clock::now());
    h_->Signal(*sim_, SIGCONT);
    h_->OnRowAdded({});
    for (auto& c : stopped.Fresh)
        h_->CloseExtra(c.Extra, false);
    h_->CloseExtra(stopped.Asker, false);
    h_->ClosePanels();
}

void Run::ReportHang(const StoppedSimulator& stopped, const HangFigures& f) {
    Note("hang of " + Fixed(MsBetween(stopped.StoppedAt, stopped.HangEnd), 0) +
         " ms: " + std::to_string(stopped.Fresh.size()) + " new connections, " +
         std::to_string(f.Taken) + " taken, " + std::to_string(f.Rows) + " listed; " +
         std::to_string(stopped.AnswerMs.size()) + " requests answered");
    const bool enforce = config_.CheckStoppedSimulator;
    auto figure = [&](double ms, Ms target, std::optional<Ms> bound, const std::string& what) {
        const bool met = ms <= static_cast<double>(target.count());
        Note(std::string(met ? "met:    " : "missed: ") + what + " within " +
             std::to_string(target.count()) + " ms (longest " + Fixed(ms, 0) + " ms)");
        if (enforce && bound)
            Check(ms <= static_cast<double>(bound->count()),
                  what + " within " + std::to_string(bound->count()) + " ms");
    };
    // The byte's acknowledgement is the kernel's (the connection may still wait in the listening
    // queue), and a connection attempt that a full queue dropped is retried after a second: that
    // figure is reported only. The row is the server's proof that it took the connection.
    figure(f.TakenMax, kStoppedTakenLimit, std::nullopt, "a new connection was taken");
    figure(f.RowMax, kStoppedRowLimit, kStoppedRowBound,
           "the window showed a new connection's row");
    // The window answers by showing the rows above. A request made during the hang waits for the
    // exchange in flight, as one served alone would, so its time is the hang's: told, not judged.
    Note("a request made during the hang was answered after " + Fixed(f.AnswerMax, 0) +
         " ms (it waits for the exchange in flight)");
    figure(f.Ended ? f.ExitMs : 60000.0, kStoppedExitLimit, kStoppedExitBound,
           "SIGTERM ended the server");
    if (!enforce)
        Note("(figures only: --check-stopped-simulator also checks them against their bounds)");
    summary_.push_back("simulator stopped under load: taken " + Fixed(f.TakenMax, 0) + " ms, row " +
                       Fixed(f.RowMax, 0) + " ms, request " + Fixed(f.AnswerMax, 0) +
                       " ms, SIGTERM to exit " + Fixed(f.ExitMs, 0) + " ms" +
                       (enforce ? "" : " (not checked)"));
}

}  // namespace kelvo::soak
