// The soak: many panels over the nine ports, each asking in turn for values whose exact reply it
// knows, for a fixed time.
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

// Opens the configured number of panels, waits for them to connect and be listed, then lets them
// ask for the configured time while sampling the server process. The asking is then stopped and
// outstanding replies are drained before the panels close. The verdicts and the summary line come
// from the counts gathered in the phase record.
void Run::SoakRun() {
    Heading("soak: " + std::to_string(config_.Panels) + " panels over the nine ports for " +
            std::to_string(config_.SoakSeconds) + " s");
    const TimePoint opening = Clock::now();
    h_->SetAsking(true);
    h_->OpenPanels(config_.Panels);
    // Both counts must match at the same moment; the wait is bounded at 30 s from before the
    // panels were opened.
    const bool connected = h_->Run(opening + 30s, [&] {
        return h_->Connected() == config_.Panels && h_->Rows() == config_.Panels;
    });
    Check(connected, "every panel connected and listed (" + std::to_string(h_->Connected()) +
                         " connected, " + std::to_string(h_->Rows()) + " rows, " +
                         Fixed(MsBetween(opening, Clock::now()), 0) + " ms)");

    // The reference is read again after EndPhase, so the record has to outlive the phase.
    Phase& p = h_->BeginPhase("soak");
    // A zero time point is long past, so the first pass samples at once.
    TimePoint nextSample{};
    h_->RunFor(std::chrono::seconds(config_.SoakSeconds), [&] {
        const TimePoint now = Clock::now();
        if (now < nextSample)
            return;
        // Counted from now, not from the missed due time: a sample due at 5.0 s but taken at 5.3 s
        // puts the next at 6.3 s, with no burst to catch up.
        nextSample = now + 1s;
        peakFds_ = std::max(peakFds_, Harness::CountFds(server_->Pid));
        peakRss_ = std::max(peakRss_, Harness::ResidentKiB(server_->Pid));
    });
    // The panels stop asking; every request still out must get its reply.
    h_->SetAsking(false);
    // A request sent just before the stop still gets its full timeout plus a second; a 2000 ms
    // timeout gives at most about 3 s.
    h_->Run(Clock::now() + std::chrono::milliseconds(config_.RequestTimeoutMs) + 1s,
            [&] { return h_->Waiting() == 0; });
    // Read while the panels are still open, since closing them could change the list.
    const int rows = h_->Rows();
    h_->ClosePanels();
    h_->EndPhase();
    PrintPhase(p, true);
    Check(rows == config_.Panels,
          "the client list held one row per panel (" + std::to_string(rows) + " rows)");
    Check(p.Wrong == 0, "no wrong reply (" + std::to_string(p.Wrong) + ")");
    Check(p.Lost == 0, "no reply lost (" + std::to_string(p.Lost) + ")");
    Check(p.DroppedByServer == 0,
          "no panel was disconnected (" + std::to_string(p.DroppedByServer) + ")");
    summary_.push_back("soak: " + std::to_string(config_.Panels) + " panels, " +
                       std::to_string(config_.SoakSeconds) + " s, " + std::to_string(p.Requests) +
                       " requests, " + std::to_string(p.Replies) + " replies, " +
                       std::to_string(p.Wrong) + " wrong, " + std::to_string(p.Lost) +
                       " lost, p50 " + Fixed(Percentile(p.LatencyUs, 0.5), 2) + " ms, p99 " +
                       Fixed(Percentile(p.LatencyUs, 0.99), 2) + " ms");
    Leave("soak");
}

}  // namespace kelvo::soak
