// The faults panels make: the client list checked exact after each, a steady load, resets in
// the middle of a request, a panel that never reads, garbage, and a connect/close flood.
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

void Run::RowsExact(const std::string& after) {
    int resets = 0;
    const bool exact = SettleRows(
        [&] {
            return h_->Connected() == config_.FaultPanels &&
                   h_->Rows() - h_->Connected() == rowOffset_;
        },
        10s, resets);
    if (resets != 0) {
        Note(std::to_string(resets) +
             " resets sent from the port of a client that had closed, to connections still "
             "established at "
             "the server's end");
    }
    Check(exact, "the client list is exact after " + after + " (" + std::to_string(h_->Rows()) +
                     " rows for " + std::to_string(h_->Connected()) + " panels" +
                     (rowOffset_ != 0 ? ", " + std::to_string(rowOffset_) + " off before" : "") +
                     ")");
    if (!exact) {
        Note("held open by the harness: " + h_->OpenSummary());
        // Per kind, beside the rows and the listed panels, the connections that the server's
        // kernel still holds established although their client's end is closed or gone: a row
        // too many with one of those is a connection the server really holds (a close not
        // delivered yet, or one that the kernel made out of a stray ACK while SYN cookies were on,
        // see Harness::ClientGone); a row too many without is a row that outlived its connection.
        const auto connected = h_->ConnectedByKind();
        const auto gone = h_->ClientGone();
        std::string perKind;
        for (std::size_t k = 0; k < PanelCatalogue.size(); ++k) {
            perKind += std::string(k == 0 ? "" : "; ") + std::string(PanelCatalogue[k].Tag) + " " +
                       std::to_string(h_->RowsByKind()[k]) + " rows, " +
                       std::to_string(connected[k]) + " panels, " + std::to_string(gone[k]) +
                       " established at the server only";
        }
        Note("per kind: " + perKind);
    }
    rowOffset_ = h_->Rows() - h_->Connected();
}

void Run::SteadyLoad() {
    Heading("steady load (reference)");
    Phase& p = h_->BeginPhase("steady load");
    h_->RunFor(FaultTime());
    h_->EndPhase();
    PrintPhase(p, true);
    CheckQuietPhase(p);
    summary_.push_back("steady load: " + Fixed(p.Replies / (MsBetween(p.Start, p.End) / 1000), 0) +
                       " replies/s, p99 " + Fixed(Percentile(p.LatencyUs, 0.99), 2) + " ms");
}

void Run::ResetMidRequest() {
    Heading("fault: panels that reset mid-request");
    Phase& p = h_->BeginPhase("reset mid-request");
    int resets = 0;
    TimePoint next{};
    std::vector<std::shared_ptr<Harness::Extra>> open;
    h_->RunFor(FaultTime(), [&] {
        // One that failed to connect is closed here: it never reaches its reset.
        std::erase_if(open, [&](const std::shared_ptr<Harness::Extra>& e) {
            if (e->Fd >= 0 && !e->PeerClosed)
                return false;
            h_->CloseExtra(e, false);
            return true;
        });
        const TimePoint now = Clock::now();
        if (now < next)
            return;
        next = now + 5ms;
        const int kind = resets % kKindCount;
        // Half send a whole request, half only its first part; then a reset (RST), no read.
        const std::string request = resets % 2 == 0 ? std::string("0x2000,4,1\0", 11) : "0x20";
        auto extra = h_->OpenExtra(kind, false);
        if (!extra)
            return;
        ++resets;
        auto act = [this, request, extra](Harness::Extra& e) {
            [[maybe_unused]] ssize_t n = ::send(e.Fd, request.data(), request.size(), MSG_NOSIGNAL);
            h_->CloseExtra(extra, true);
        };
        if (extra->Connected)
            act(*extra);
        else
            extra->OnConnected = act;
        open.push_back(extra);
    });
    for (auto& e : open)
        h_->CloseExtra(e, true);
    h_->EndPhase();
    PrintPhase(p, false);
    Note(std::to_string(resets) + " connections reset mid-request");
    CheckQuietPhase(p);
    RowsExact("the resets");
    summary_.push_back("reset mid-request: " + std::to_string(resets) + " resets; " +
                       PhaseFigures(p));
}

void Run::NeverReads() {
    Heading("fault: a panel that never reads its replies");
    Phase& p = h_->BeginPhase("never reads");
    std::uint64_t written = 0, blocked = 0;
    const TimePoint start = Clock::now();
    const std::string request("0x3000,256,7\0", 13);
    auto& reader = reader_;
    // Until the server closes it or stops taking its requests (its replies fill both sockets),
    // then as long again as a normal fault phase.
    TimePoint fullAt{};
    h_->Run(
        start + std::max<Ms>(4 * FaultTime(), 12s),
        [&] {
            const TimePoint now = Clock::now();
            if (fullAt == TimePoint{} && (blocked > 0 || (reader && reader->PeerClosed)))
                fullAt = now;
            return fullAt != TimePoint{} && now - fullAt >= FaultTime();
        },
        [&] {
            if (!reader || !reader->Connected || reader->PeerClosed || reader->Fd < 0)
                return;
            const ssize_t n = ::send(reader->Fd, request.data(), request.size(), MSG_NOSIGNAL);
            if (n > 0)
                ++written;
            else if (errno == EAGAIN)
                ++blocked;
            else if (!reader->PeerClosed) {
                reader->PeerClosed = true;
                reader->PeerClosedAt = Clock::now();
            }
        });
    if (fullAt != TimePoint{})
        Note("its socket was full or closed after " + Fixed(MsBetween(start, fullAt), 0) + " ms");
    h_->EndPhase();
    PrintPhase(p, false);
    const bool closedByServer = reader && reader->PeerClosed;
    Note(std::to_string(written) + " requests sent without reading (" + std::to_string(blocked) +
         " sends found its socket full); the server " +
         (closedByServer
              ? "closed it after " + Fixed(MsBetween(start, reader->PeerClosedAt), 0) + " ms"
              : std::string("kept it open")));
    h_->CloseExtra(reader, false);
    reader.reset();
    CheckQuietPhase(p);
    --rowOffset_;  // its row goes
    RowsExact("the non-reader left");
    summary_.push_back("never reads: " + std::to_string(written) + " requests unread; " +
                       (closedByServer ? "closed by the server" : "kept open") + "; " +
                       PhaseFigures(p) + ", p99 " + Fixed(Percentile(p.LatencyUs, 0.99), 1) +
                       " ms");
}

void Run::Garbage(bool nuls) {
    const std::string name =
        std::string("a megabyte of garbage ") + (nuls ? "with" : "without") + " NULs";
    Heading("fault: " + name + " (8 panels)");
    Phase& p = h_->BeginPhase(name);
    std::mt19937 random(nuls ? 2 : 1);
    std::string garbage(1 << 20, '\0');
    for (auto& c : garbage)
        c = static_cast<char>(nuls ? random() % 256 : 1 + random() % 255);
    std::vector<std::shared_ptr<Harness::Extra>> senders;
    std::vector<std::size_t> offsets(8, 0);
    for (int i = 0; i < 8; ++i) {
        auto extra = h_->OpenExtra(i % kKindCount, true);
        if (!extra)
            continue;
        extra->WantWrite = true;
        const std::size_t slot = senders.size();
        extra->OnWritable = [&garbage, &offsets, slot, this, extra](Harness::Extra& e) {
            const std::size_t at = offsets[slot];
            const ssize_t n =
                ::send(e.Fd, garbage.data() + at, std::min<std::size_t>(65536, garbage.size() - at),
                       MSG_NOSIGNAL);
            if (n > 0)
                offsets[slot] += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN) {
                e.PeerClosed = true;
                e.WantWrite = false;
            }
            if (offsets[slot] == garbage.size()) {
                e.WantWrite = false;
                h_->UpdateExtra(extra);
            }
        };
        h_->UpdateExtra(extra);
        senders.push_back(extra);
    }
    const TimePoint start = Clock::now();
    const bool sent = h_->Run(start + 30s, [&] {
        return std::all_of(senders.begin(), senders.end(),
                           [](const auto& e) { return !e->WantWrite; });
    });
    const double took = MsBetween(start, Clock::now());
    h_->RunFor(FaultTime());
    std::size_t total = 0;
    int closed = 0;
    for (std::size_t i = 0; i < senders.size(); ++i) {
        total += offsets[i];
        closed += senders[i]->PeerClosed ? 1 : 0;
        h_->CloseExtra(senders[i], false);
    }
    h_->EndPhase();
    PrintPhase(p, false);
    Note(std::to_string(total / 1024) + " KiB of garbage sent in " + Fixed(took, 0) + " ms by " +
         std::to_string(senders.size()) + " panels (" + std::to_string(closed) +
         " closed by the server)");
    Check(sent || closed > 0, "the garbage was taken in or refused, never left hanging");
    CheckQuietPhase(p);
    Check(!h_->WaitExit(*server_, 0ms), "the server still runs");
    RowsExact("the garbage senders left");
    summary_.push_back(name + ": " + std::to_string(total / 1024) + " KiB; " + PhaseFigures(p));
}

void Run::ConnectCloseFlood() {
    Heading("fault: a connect/close flood");
    Phase& p = h_->BeginPhase("connect/close flood");
    std::vector<std::shared_ptr<Harness::Extra>> open;
    std::uint64_t made = 0, failed = 0;
    h_->RunFor(FaultTime(), [&] {
        h_->ReapClosedExtras(open, failed);
        while (open.size() < 200) {
            auto extra = h_->OpenClosingExtra(static_cast<int>(made % kKindCount));
            if (!extra)
                break;
            ++made;
            open.push_back(extra);
        }
    });
    for (auto& e : open)
        h_->CloseExtra(e, false);
    h_->EndPhase();
    PrintPhase(p, false);
    Note(std::to_string(made) + " connections opened and closed (" + std::to_string(failed) +
         " failed to connect)");
    CheckQuietPhase(p);
    RowsExact("the flood");
    summary_.push_back("connect/close flood: " + std::to_string(made) + " connections; " +
                       PhaseFigures(p));
}

}  // namespace kelvo::soak
