// The run of kelvo-soak: its settings and the phases it goes through, on one Harness. A file by
// phase: Run.cpp (what they share, the order of the runs), PortHeldPhase.cpp, SoakPhase.cpp,
// LinkFaults.cpp, ConnectionFaults.cpp, StoppedSimulatorPhases.cpp, and SchedulerPhases.cpp (how
// requests share the simulator link); main.cpp reads the options.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/PanelCatalogue.h"
#include "tools/kelvo-soak/Harness.h"

namespace kelvo::soak {

namespace fs = std::filesystem;

// The stand-in's value that the flooders ask for, and its exact reply.
inline constexpr std::string_view kFloodRequest{"0x1000,256,7\0", 13};
inline constexpr std::string_view kFloodReply = "KELVO flood: the same 256 bytes over and over";
// While the simulator is stopped, a new connection every so often.
inline constexpr Ms kStoppedProbeEvery{100};

struct Config {
    std::string Server = KELVO_SERVER_PROGRAM;
    std::string Sim = KELVO_SIM_PROGRAM;
    int Panels = 1000;
    int SoakSeconds = 60;
    int FaultPanels = 180;
    int FaultSeconds = 3;
    bool Soak = true;
    bool Faults = true;
    int RequestTimeoutMs = 10000;
    int FaultTimeoutMs = 2000;
    double Fair = 0.25;
    rlim_t ServerFdLimit = 1024;
    int WindowLimitMs = 5000;
    // While an exchange meets a hung simulator the main thread waits out the link's tries (ten
    // of 2 s): a hang shorter than that holds the window for its whole length.
    int HangWindowLimitMs = 22000;
    int RecoveryLimitMs = 10000;
    long RssAllowanceMiB = 8;
    bool Keep = false;
    bool CheckStoppedSimulator = false;
    // How much slower than an optimised build the programs run (KELVO_TIME_SCALE, set by the
    // sanitizer test presets): the request, window and recovery deadlines are stretched by it.
    double TimeScale = 1;

    // The phases about how requests share the simulator link (SchedulerPhases.cpp), each by
    // name: "flooder", "one-port", "stopped-flooder", "rows-flood"; and the servers the rows flood
    // runs against ("window": the server above, "headless": the headless program).
    std::vector<std::string> SchedulerPhases{"flooder", "one-port", "stopped-flooder",
                                             "rows-flood"};
    std::vector<std::string> RowsFloodServers{"window", "headless"};
    bool SchedulerOnly = false;  // of the fault run, these phases alone
    std::string Headless = KELVO_HEADLESS_PROGRAM;
    int MeasureSeconds = 5;       // each measurement of the flooder and one-port phases
    int StoppedFloodSeconds = 5;  // the hang of the stopped-flooder phase
    int RowsPanels = 5000;        // idle panels beside the rows flood
    int RowsFloodSeconds = 20;    // connect/close on the rows flood's port
    long GrowthLimitMiB = 100;    // resident memory a flood may add before it is a failure
    int HonestKind = pkPfd;       // the honest panels' port
    int FloodKind = pkEngine;     // the pipelining flooder's port
    int RowsFloodKind = pkClock;  // the connect/close flood's port
    // A row that the trace has not shown this long after its connect or close was never shown.
    int RowBoundMs = 3000;
    // After the rows flood every close's row must be gone this long after its end.
    int RowsSettleBoundMs = 10000;

    bool Wants(const std::string& phase) const {
        return std::find(SchedulerPhases.begin(), SchedulerPhases.end(), phase) !=
               SchedulerPhases.end();
    }
};

// The kind's section of the settings file; the kinds are numbered in catalogue order.
std::string Section(int kind);
std::string Fixed(double value, int decimals = 1);
// The q-quantile of latencies in microseconds, in milliseconds.
double Percentile(std::vector<std::uint32_t> v, double q);
// The value in hexadecimal, at least four digits.
std::string Hex(unsigned value);
// A settings file with every kind enabled on `ports`.
std::string SettingsText(const std::array<std::uint16_t, kKindCount>& ports);
void WriteText(const fs::path& path, const std::string& text);
// Free ports for the nine kinds (see Run.cpp).
std::array<std::uint16_t, kKindCount> FreePorts();

class Run {
  public:
    explicit Run(Config config) : config_(std::move(config)) {}

    int Main();

  private:
    void Check(bool ok, const std::string& what) {
        std::printf("  %s %s\n", ok ? "ok  " : "FAIL", what.c_str());
        if (!ok)
            failures_.push_back(what);
    }
    void Note(const std::string& text) { std::printf("  %s\n", text.c_str()); }
    void Heading(const std::string& text) {
        std::printf("\n== %s\n", text.c_str());
        std::fflush(stdout);
    }

    // The stand-in with the given extra arguments (--exchange-cost ...).
    bool StartSim(const std::vector<std::string>& extra = {});
    bool StartServer(const std::string& program, const std::string& name);
    void StopServer();
    void PortHeldAtStart();
    void SoakRun();
    void FaultRun();
    Ms FaultTime() const { return std::chrono::seconds(config_.FaultSeconds); }
    void RowsExact(const std::string& after);
    std::string PhaseFigures(const Phase& p) const;
    void SteadyLoad();
    void ResetMidRequest();
    void NeverReads();
    void Garbage(bool nuls);
    void ConnectCloseFlood();
    void SimStoppedUnderLoad();
    // The phases of SimStoppedUnderLoad, and what they hand on.
    struct StoppedSimulator {
        static constexpr const char* kAskerAddress = "127.0.0.4";
        static constexpr const char* kNewAddress = "127.0.0.3";
        struct NewConnection {
            std::shared_ptr<Harness::Extra> Extra;
            TimePoint ConnectAt{};
            std::optional<double> TakenMs, RowMs;
        };
        std::shared_ptr<Harness::Extra> Asker;
        bool AskerListed = false;
        std::deque<NewConnection> Fresh;
        std::vector<double> AnswerMs;
        TimePoint AskedAt{};
        bool Asking = false;
        TimePoint StoppedAt{}, HangEnd{};
    };
    struct HangFigures {
        double TakenMax = 0, RowMax = 0, AnswerMax = 0;
        int Taken = 0, Rows = 0;
        bool Ended = false;
        double ExitMs = 0;
    };
    // `panels` asking panels are connected before the hang (none: the asking panel alone).
    void ListBeforeHang(StoppedSimulator& stopped, int panels);
    std::function<void(const std::string&, TimePoint)> StoppedRowHook(StoppedSimulator& stopped);
    // The hang: `tick` runs on every turn of it.
    void ProbeDuringHang(StoppedSimulator& stopped, Ms hang,
                         const std::function<void()>& tick = {});
    HangFigures MeasureHang(const StoppedSimulator& stopped) const;
    void EndServerDuringHang(StoppedSimulator& stopped, HangFigures& figures);
    void ReportHang(const StoppedSimulator& stopped, const HangFigures& figures);
    void PrintPhase(Phase& p, bool fairness);
    void CheckQuietPhase(Phase& p);
    void Leave(const std::string& what);
    void LinkFault(const std::string& name, bool hang);
    // Runs the loop until the rows of every kind add up to what `expected` says, resetting
    // connections that only the server's end still holds (see RowsExact); the number of resets
    // sent goes to `resets`.
    bool SettleRows(const std::function<bool()>& expected, Ms limit, int& resets);

    // SchedulerPhases.cpp: how requests share the simulator link.
    // The stand-in replaced by one whose exchanges cost `microseconds`; the server's link is open
    // to it again when this returns true.
    bool RestartSim(int microseconds);
    void SchedulerPhases();
    void FlooderBesideHonest();
    void OnePortVsEightPorts();
    void StoppedWithFlooder();
    void RowsFlood(const std::string& server);
    void RowsFloodHeadless();
    // A phase of `length` in which the panels ask, then stop and wait for what is still out; the
    // seconds they asked go to `seconds`.
    Phase& MeasurePanels(const std::string& name, Ms length, double& seconds,
                         const std::function<void()>& tick = {});
    double ExchangeMs() const { return exchangeCostUs_ / 1000.0; }

    Config config_;
    std::vector<std::string> failures_;
    std::unique_ptr<Harness> h_;
    fs::path dir_;
    std::string ipc_;
    Child* sim_ = nullptr;
    Child* server_ = nullptr;
    std::array<std::uint16_t, kKindCount> ports_{};
    int baseFds_ = 0;
    std::string baseFdKinds_;  // what the descriptors were, by kind
    int basePooled_ = 0;       // the toolkit's pooled threads then
    // The name the window toolkit gives the threads of its pool.
    static constexpr const char* kToolkitPoolThread = "Thread (pooled)";
    long baseRss_ = 0;
    int peakFds_ = 0;
    long peakRss_ = 0;
    std::vector<std::string> summary_;
    // The fault run's panel that stops reading, and the rows the list holds beyond the regular
    // panels'.
    std::shared_ptr<Harness::Extra> reader_;
    int rowOffset_ = 0;
    int exchangeCostUs_ = 0;  // the running stand-in's
};

}  // namespace kelvo::soak
