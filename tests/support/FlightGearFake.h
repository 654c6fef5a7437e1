// A small stand-in for FlightGear's text property interface, for tests and benchmarks: a loopback
// TCP server that speaks its line protocol (prompt and data modes; get/show, set, subscribe,
// unsubscribe, ls, data, prompt, quit) over a property table the test controls, and can go away,
// come back, stall or answer with whatever the test gives it.
//
// It can also charge what the real interface costs: FlightGear handles its property connections
// once per frame of its main loop (the rate given to --telnet), each line at some cost, and a
// subscriber hears of changes at that rate too.
//
// Threads: one thread of its own serves every connection; every public member may be called from
// any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::sim {

class FlightGearFake {
  public:
    struct Cost {
        double pollHz = 0;                     // 0: every line is handled as soon as it arrives
        std::chrono::microseconds perLine{0};  // spent (busy) on each line handled
    };
    // Returns the text to send for a command line instead of the normal answer; nothing: the
    // normal answer.
    using Responder = std::function<std::optional<std::string>(const std::string& line)>;

    // Listens on 127.0.0.1:port (0: an ephemeral port). Raises std::runtime_error.
    explicit FlightGearFake(std::uint16_t port = 0);
    ~FlightGearFake();
    FlightGearFake(const FlightGearFake&) = delete;
    FlightGearFake& operator=(const FlightGearFake&) = delete;

    std::uint16_t Port() const { return port_; }

    void SetProperty(const std::string& path, const std::string& value);
    void RemoveProperty(const std::string& path);
    std::optional<std::string> Property(const std::string& path) const;

    // Every "set" line received, as received (without the line end), oldest first.
    std::vector<std::string> SetLines() const;
    bool WaitForSetLine(const std::string& line, std::chrono::milliseconds timeout) const;

    void SetResponder(Responder responder);
    void SetStalled(bool stalled);  // lines are read but none is answered
    void SetCost(Cost cost);
    void SetChangeEachPoll(bool change);  // numeric values move a little at each poll

    // FlightGear quits: the listener and every connection close (with a reset when asked). Start
    // listens again on the same port. Both return once done.
    void Stop(bool reset = false);
    void Start();

    std::uint64_t Accepted() const;
    bool WaitForAccepted(std::uint64_t count, std::chrono::milliseconds timeout) const;
    std::uint64_t LinesHandled() const;
    std::uint64_t Frames() const;  // polls made at the charged rate

  private:
    struct Client;

    void Run();
    void Listen();
    void Handle(Client& client, const std::string& line);
    void Send(Client& client, const std::string& text);
    void PushChanges();
    void Wake();

    std::uint16_t port_ = 0;
    int wakeFd_ = -1;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, std::string> properties_;
    std::map<std::string, std::uint64_t> versions_;  // bumped at each change, for subscribers
    std::uint64_t version_ = 0;
    std::vector<std::string> setLines_;
    Responder responder_;
    bool stalled_ = false;
    Cost cost_;
    bool changeEachPoll_ = false;
    std::uint64_t accepted_ = 0;
    std::uint64_t lines_ = 0;
    std::uint64_t frames_ = 0;
    int command_ = 0;  // 1 stop, 2 stop with reset, 3 start; cleared by the thread when done
    bool quit_ = false;

    int listenFd_ = -1;  // thread only (after construction)
    std::vector<Client> clients_;
    std::thread thread_;
};

}  // namespace kelvo::sim
