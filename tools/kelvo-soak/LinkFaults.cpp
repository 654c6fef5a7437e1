// The faults of the simulator link: the stand-in killed or hung under load, and the server's
// recovery once it is back.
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

void Run::LinkFault(const std::string& name, bool hang) {
    Heading("fault: " + name);
    Phase& p = h_->BeginPhase(name);
    h_->RunFor(500ms);
    const TimePoint faultAt = Clock::now();
    // Requests sent from just before the fault until the link is back get no reply by design.
    h_->SetOutage(faultAt - 1s, TimePoint::max());
    TimePoint resumeAt;
    if (hang) {
        h_->Signal(*sim_, SIGSTOP);
        // Longer than the window may be unavailable, so a window that waits on the hung
        // stand-in shows; as long under the sanitizers, whose slowness does not make a hang
        // longer.
        h_->RunFor(Ms(static_cast<int>(config_.WindowLimitMs / config_.TimeScale)) + 1s);
        resumeAt = Clock::now();
        h_->Signal(*sim_, SIGCONT);
        if (h_->LinkState() != "CONNECTED")
            Note("the window showed \"" + h_->LinkState() + "\" " +
                 Fixed(MsBetween(faultAt, h_->LinkChangedAt()), 0) + " ms after the stop");
    } else {
        h_->Signal(*sim_, SIGKILL);
        h_->WaitExit(*sim_, 10s);
        const bool seen =
            h_->Run(Clock::now() + 30s, [&] { return h_->LinkState() != "CONNECTED"; });
        Check(seen, "the window shows the link lost (\"" + h_->LinkState() + "\" after " +
                        Fixed(MsBetween(faultAt, h_->LinkChangedAt()), 0) + " ms)");
        h_->RunFor(1s);
        resumeAt = Clock::now();
        Check(StartSim(), "the stand-in restarted");
    }
    const bool back = h_->Run(Clock::now() + 40s, [&] { return h_->LinkState() == "CONNECTED"; });
    const TimePoint connectedAt = back ? std::max(h_->LinkChangedAt(), resumeAt) : Clock::now();
    Check(back, "the link is open again (" + Fixed(MsBetween(resumeAt, connectedAt), 0) +
                    " ms after the stand-in " + (hang ? "resumed" : "restarted") + ")");
    h_->SetOutage(faultAt - 1s, connectedAt + 100ms);
    TimePoint portsAt{}, panelsAt{};
    const TimePoint limit =
        Clock::now() + std::chrono::milliseconds(config_.RecoveryLimitMs + config_.FaultTimeoutMs);
    h_->Run(limit, [&] {
        if (portsAt == TimePoint{} && h_->EveryPortServedSince(connectedAt))
            portsAt = Clock::now();
        return h_->EveryPanelServedSince(connectedAt);
    });
    if (h_->EveryPanelServedSince(connectedAt))
        panelsAt = Clock::now();
    h_->RunFor(std::chrono::seconds(config_.FaultSeconds));
    h_->EndPhase();
    PrintPhase(p, false);
    Note("outage: link back " + Fixed(MsBetween(faultAt, connectedAt), 0) +
         " ms after the fault; every port replying " +
         (portsAt == TimePoint{} ? std::string("never")
                                 : Fixed(MsBetween(connectedAt, portsAt), 0) + " ms") +
         " and every panel " +
         (panelsAt == TimePoint{} ? std::string("never")
                                  : Fixed(MsBetween(connectedAt, panelsAt), 0) + " ms") +
         " after that");
    Check(p.Wrong == 0, "no wrong value (" + std::to_string(p.Wrong) + ")");
    Check(p.Lost == 0, "nothing lost once the link was back (" + std::to_string(p.Lost) + ")");
    Check(panelsAt != TimePoint{}, "replies resume on every panel within " +
                                       std::to_string(config_.RecoveryLimitMs) + " ms (+ one " +
                                       "request timeout) of the link's return");
    const int windowLimit = hang ? config_.HangWindowLimitMs : config_.WindowLimitMs;
    Check(p.WindowMaxMs <= windowLimit, "the window showed new panels within " +
                                            std::to_string(windowLimit) + " ms (longest " +
                                            Fixed(p.WindowMaxMs, 0) + " ms)");
    summary_.push_back(name + ": link back after " + Fixed(MsBetween(faultAt, connectedAt), 0) +
                       " ms; all panels served " +
                       (panelsAt == TimePoint{}
                            ? std::string("never")
                            : Fixed(MsBetween(connectedAt, panelsAt), 0) + " ms") +
                       " later; window max " + Fixed(p.WindowMaxMs, 0) + " ms; " +
                       std::to_string(p.Wrong) + " wrong, " + std::to_string(p.Lost) + " lost");
    h_->ClearOutage();
}

}  // namespace kelvo::soak
