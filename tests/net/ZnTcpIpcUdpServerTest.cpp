// The TCP server and its connection thread on real loopback clients, on Linux: what needs the
// system's own facilities (descriptor counts in /proc, descriptor limits, a forked server, inodes)
// and what has not been run on Windows yet. The cases both systems share, and the fixture, are in
// ServerCases.h and ServerCases.cpp.
#include "net/ZnTcpIpcUdpServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"
#include "tests/net/ServerCases.h"
#include "tests/support/Pump.h"

namespace kelvo {

namespace test {

int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
}

}  // namespace test

namespace {

using namespace std::chrono_literals;
using test::Client;
using test::CountingSocket;
using test::Events;
using test::freedSockets;
using test::kDeadline;
using test::OpenDescriptors;
using test::ServerTest;
using test::TestServer;

bool PumpUntil(const std::function<bool()>& done) {
    return test::PumpUntil(done, kDeadline);
}

// An owning list frees a socket whenever it leaves (replaced, deleted, cleared, list gone),
// except when it is extracted; a list that does not own its sockets never frees one.
TEST(ZnConnRecListTest, OwningListFreesWhatLeavesIt) {
    const int start = freedSockets.load();
    const auto freed = [start] { return freedSockets.load() - start; };
    auto extracted = std::unique_ptr<TZnIpSocket>();
    {
        TZnConnRecList list(true);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(list.Add(std::make_unique<CountingSocket>(nullptr)), i);
        }
        list.SetItems(0, std::make_unique<CountingSocket>(nullptr));
        EXPECT_EQ(freed(), 1);
        list.Delete(1);
        EXPECT_EQ(freed(), 2);
        extracted = list.Extract(0);
        EXPECT_EQ(freed(), 2);
        EXPECT_EQ(list.Count(), 2);
        EXPECT_THROW(list.Items(2), Exception);
    }
    EXPECT_EQ(freed(), 4);
    extracted.reset();
    EXPECT_EQ(freed(), 5);

    // Lives on the stack: a list that freed it would crash here.
    CountingSocket kept(nullptr);
    {
        TZnConnRecList borrowed(false);
        borrowed.Add(std::unique_ptr<TZnIpSocket>(&kept));
        borrowed.Delete(0);
        borrowed.Add(std::unique_ptr<TZnIpSocket>(&kept));
    }
    EXPECT_EQ(freed(), 5);
}

TEST_F(ServerTest, ConnectThenCloseGivesBothEventsWithOneId) {
    Start();
    Connect()->Close();
    ASSERT_TRUE(WaitEvents(2));
    EXPECT_EQ(Recorded(), (Events{"connect 0", "disconnect 0"}));
}

// The reply is the text and one NUL byte, sent from inside the data handler.
TEST_F(ServerTest, SendTextSendsTheTextAndOneNul) {
    std::vector<bool> sent;
    onData = [&](const std::string& bytes, std::int32_t id) {
        sent.push_back(server->SendText(bytes == "empty" ? "" : "1234", id));
    };
    Start();
    auto client = Connect();
    client->Send("empty");
    EXPECT_EQ(client->Receive(1), std::string(1, '\0'));
    client->Send("four");
    EXPECT_EQ(client->Receive(5), std::string("1234\0", 5));
    std::lock_guard guard(mutex);
    EXPECT_EQ(sent, (std::vector<bool>{true, true}));
}

// On the connection thread a closed slot and a slot number past the list raise their messages;
// the address of the client id is still known in its own disconnect event. From another thread
// the same replies are refused without a word.
TEST_F(ServerTest, SendTextToAClosedOrUnknownIdRaisesOrIsRefused) {
    std::vector<std::string> seen;
    onDisconnect = [&](std::int32_t id) {
        for (std::int32_t target : {id, 2 /* the number of slots */, -1}) {
            try {
                server->SendText("x", target);
                seen.push_back("sent");
            } catch (const Exception& error) {
                seen.push_back(error.Message());
            }
        }
        seen.push_back(server->GetClientAddress(id));
        try {
            server->GetClientAddress(2);
        } catch (const Exception& error) {
            seen.push_back(error.Message());
        }
    };
    Start();
    auto first = Connect();
    ASSERT_TRUE(WaitEvents(1));
    auto second = Connect();
    ASSERT_TRUE(WaitEvents(2));
    second->Close();
    ASSERT_TRUE(WaitEvents(3));
    for (std::int32_t target : {1, 2, -1}) {
        EXPECT_FALSE(server->SendText("x", target)) << target;
        EXPECT_FALSE(server->SendTextTo("x", target, 1)) << target;
    }
    std::lock_guard guard(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Connection is closed for descr: 1",
                        "Invalid descriptor (out of bounds)",
                        "Invalid descriptor (out of bounds)",
                        "127.0.0.1",
                        "Invalid descriptor (out of bounds)",
                    }));
    Unhook();
}

// Nothing waits for the main thread: with it not pumping at all, a client is taken in, answered
// after handlers of every event that raised (of every type) and let go. What they raised is
// reported afterwards, through OnLog on the main thread, in order.
TEST_F(ServerTest, EventsNeverWaitForTheMainThreadAndRaisingHandlersAreReported) {
    onConnect = [](std::int32_t) { throw std::logic_error("connect broke"); };
    onData = [&](const std::string& bytes, std::int32_t id) {
        if (bytes == "exception") {
            throw Exception("data broke");
        }
        if (bytes == "std") {
            throw std::runtime_error("standard error");
        }
        if (bytes == "int") {
            throw 7;
        }
        server->SendText("ok", id);
    };
    onDisconnect = [](std::int32_t) { throw Exception("disconnect broke"); };
    std::atomic<int> readsDone{0};
    server->OnReadsDone = [&] {
        if (++readsDone == 1) {
            throw Exception("reads done broke");
        }
    };
    Start();
    auto client = Connect();
    std::size_t requests = 0;
    for (const char* request : {"exception", "std", "int"}) {
        client->Send(request);
        ++requests;
        // One request per receive: the next is sent once this one has had its event.
        ASSERT_TRUE(WaitQuiet([&] { return Count("data ") == requests; })) << request;
    }
    client->Send("again");
    EXPECT_EQ(client->Receive(3), std::string("ok\0", 3));
    client->Close();
    ASSERT_TRUE(WaitQuiet([&] { return Count("disconnect ") == 1; }));
    EXPECT_TRUE(logged.empty()) << "delivered before the main thread pumped";
    ASSERT_TRUE(PumpUntil([&] { return logged.size() == 6; }));
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "Exception message: connect broke",
                          "Exception message: data broke",
                          "Exception message: reads done broke",
                          "Exception message: standard error",
                          "Exception message: unknown exception",
                          "Exception message: disconnect broke",
                      }));
}

TEST_F(ServerTest, StartTwiceAndStartWithoutPort) {
    Start();
    server->Start();  // already running: nothing
    auto client = Connect();
    ASSERT_TRUE(WaitEvents(1));

    TestServer unset;
    try {
        unset.Start();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& error) {
        EXPECT_EQ(error.Message(), "Server-port not set");
    }
    EXPECT_TRUE(unset.Suspended());
}

// A port held by another program: Start raises and the server thread stays suspended.
TEST_F(ServerTest, PortHeldElsewhereMakesStartRaise) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    server->SetPort(IntToStr(ntohs(address.sin_port)));
    try {
        server->Start();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& error) {
        EXPECT_EQ(error.Message(), "Address already in use");
    }
    EXPECT_TRUE(server->Suspended());
    ::close(holder);
}

// A port text that the listener reports in another form (blanks around it) never matches, so
// every step opens the listening socket anew.
TEST_F(ServerTest, PortTextInAnotherFormReopensTheListenerEveryStep) {
    // The inode of the listening socket at the start of each step: a descriptor number may be
    // used again for the next socket, an inode not while the old one is open.
    std::mutex stepsMutex;
    std::vector<ino_t> seen;
    server->onStep = [&](SOCKET listener) {
        struct stat info {};
        if (::fstat(static_cast<int>(listener), &info) == 0) {
            std::lock_guard guard(stepsMutex);
            seen.push_back(info.st_ino);
        }
    };
    server->SetPort(" 0 ");
    server->Start();  // the listener is the server thread's from now on: no look at its port
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard guard(stepsMutex);
        return seen.size() >= 3;
    }));
    server.reset();  // its steps write to this test's locals
    EXPECT_EQ(std::set<ino_t>(seen.begin(), seen.begin() + 3).size(), 3u);
}

TEST_F(ServerTest, DestroyNeverStartedServer) {
    server.reset();  // runs its thread briefly and ends
    EXPECT_TRUE(Recorded().empty());
}

// Destruction closes open connections without disconnect events, and leaves no descriptor of
// the server's behind.
TEST_F(ServerTest, DestroyWithAClientConnected) {
    Start();
    auto client = Connect();
    ASSERT_TRUE(WaitEvents(1));
    server.reset();
    EXPECT_TRUE(client->WaitClosedByServer());
    EXPECT_EQ(Recorded(), Events{"connect 0"});
    client.reset();
    EXPECT_EQ(OpenDescriptors(), descriptorsBeforeServer);
}

// Destroying a server whose threads both wait (on the listening socket, on an idle connection)
// cuts both waits short: neither runs into its one-second limit. A natural time-out could only
// slip in within the microseconds between reading the counts and the terminate request.
TEST_F(ServerTest, DestroyCutsShortTheWaitsOfBothThreads) {
    Start();
    auto client = Connect();
    ASSERT_TRUE(WaitEvents(1));
    const std::uint64_t serverTimeouts = server->WaitsTimedOut();
    const std::uint64_t connTimeouts = server->ConnWaitsTimedOut();
    server->EndThreads();
    EXPECT_EQ(server->WaitsTimedOut(), serverTimeouts);
    EXPECT_EQ(server->ConnWaitsTimedOut(), connTimeouts);
    EXPECT_EQ(server->LogText(), "ended");
}
// Replies made on other threads go out through the connection thread: SendText to the client id's
// open connection, SendTextTo only to the connection its serial names (a later connection in the
// same slot gets nothing), and a reply sent on the connection thread goes after those handed over
// before it.
TEST_F(ServerTest, RepliesFromOtherThreadsAreHandedToTheConnectionThread) {
    std::uint64_t serial = 0;
    onData = [&](const std::string& bytes, std::int32_t id) {
        serial = server->ConnectionSerial(id);
        if (bytes == "both") {
            std::thread([&] { server->SendText("handed over", id); }).join();
            server->SendText("sent here", id);
        }
    };
    Start();
    auto first = Connect();
    first->Send("both");
    EXPECT_EQ(first->Receive(22), std::string("handed over\0sent here\0", 22));
    std::uint64_t firstSerial = 0;
    {
        std::lock_guard guard(mutex);
        firstSerial = serial;
    }
    ASSERT_NE(firstSerial, 0u);
    EXPECT_TRUE(server->SendText("any thread", 0));
    EXPECT_EQ(first->Receive(11), std::string("any thread\0", 11));
    EXPECT_TRUE(server->SendTextTo("its serial", 0, firstSerial));
    EXPECT_EQ(first->Receive(11), std::string("its serial\0", 11));

    first->Close();
    ASSERT_TRUE(WaitEvents(3));
    ASSERT_TRUE(WaitIdFree(0));
    auto next = Connect();
    next->Send("hello");
    ASSERT_TRUE(WaitEvents(5));
    EXPECT_EQ(Recorded().at(3), "connect 0");
    EXPECT_FALSE(server->SendTextTo("stale", 0, firstSerial));
    EXPECT_TRUE(server->SendText("fresh", 0));
    EXPECT_EQ(next->Receive(6), std::string("fresh\0", 6));
}

TEST_F(ServerTest, SendThenCloseGivesDataThenDisconnect) {
    Start();
    auto client = Connect();
    client->Send("last words");
    client->Close();
    ASSERT_TRUE(WaitEvents(3));
    EXPECT_EQ(Recorded(), (Events{"connect 0", "data 0 last words", "disconnect 0"}));
}

// A client that connects while the only other one is silent is taken in at once and its first
// request read at once: the hand-over cuts short the connection thread's wait instead of leaving
// the new socket until that wait runs out.
TEST_F(ServerTest, ConnectBesideAnIdleClientIsServedWithoutWaitingOut) {
    Start();
    auto idle = Connect();
    ASSERT_TRUE(WaitEvents(1));
    std::uint64_t atConnect = 0;
    std::uint64_t atData = 0;
    {
        std::lock_guard guard(mutex);
        onConnect = [&](std::int32_t) { atConnect = server->ConnWaitsTimedOut(); };
        onData = [&](const std::string&, std::int32_t id) {
            atData = server->ConnWaitsTimedOut();
            server->SendText("ok", id);
        };
    }
    auto second = Connect();
    second->Send("first");
    EXPECT_EQ(second->Receive(3), std::string("ok\0", 3));
    EXPECT_EQ(Recorded(), (Events{"connect 0", "connect 1", "data 1 first"}));
    // Time-outs of the idle client's waits before the hand-over don't count; one after it
    // would be the new client waiting out the second.
    std::lock_guard guard(mutex);
    EXPECT_EQ(atConnect, server->connTimeoutsAtAccept.load());
    EXPECT_EQ(atData, server->connTimeoutsAtAccept.load());
}

// When the last client has gone the connection thread sleeps; the next connection wakes it and
// takes the lowest closed slot.
TEST_F(ServerTest, LastClientLeavesThenANewOneWakesTheThread) {
    Start();
    auto clients = ConnectMany(2);
    clients[1]->Close();
    clients[0]->Close();
    ASSERT_TRUE(WaitEvents(4));
    ASSERT_TRUE(PumpUntil([&] { return server->ConnThreadSuspended(); }));
    {
        std::lock_guard guard(mutex);
        onData = [&](const std::string&, std::int32_t id) { server->SendText("awake", id); };
    }
    auto next = Connect();
    next->Send("?");
    EXPECT_EQ(next->Receive(6), std::string("awake\0", 6));
    EXPECT_EQ(Recorded().at(4), "connect 0");
}

// A new connection in a closed slot frees the socket object that held it when it is taken in.
TEST_F(ServerTest, SlotReuseFreesTheOldSocket) {
    server->countSockets = true;
    Start();
    auto clients = ConnectMany(3);
    clients[1]->Close();
    ASSERT_TRUE(WaitEvents(4));
    ASSERT_TRUE(WaitIdFree(1));
    const int freedBefore = freedSockets.load();
    int freedAtData = -1;
    {
        std::lock_guard guard(mutex);
        onData = [&](const std::string&, std::int32_t) {
            freedAtData = freedSockets.load() - freedBefore;
        };
    }
    auto next = Connect();
    next->Send("in");
    ASSERT_TRUE(WaitEvents(6));
    EXPECT_EQ(Recorded().at(4), "connect 1");
    std::lock_guard guard(mutex);
    EXPECT_EQ(freedAtData, 1);
}

// Counting runs over open connections only: ids 0 and 2 open, 1 closed.
TEST_F(ServerTest, CountingByOrdinalSkipsClosedSlots) {
    Start();
    auto clients = ConnectTakenIn(3);
    std::vector<std::string> seen;
    {
        std::lock_guard guard(mutex);
        onDisconnect = [&](std::int32_t) {
            seen.push_back(IntToStr(server->GetConnectionCount()));
            seen.push_back(server->GetConnectionAddress(1));
            seen.push_back(server->GetConnectionPort(1));
            for (std::int32_t ordinal : {2, -1}) {
                try {
                    server->GetConnectionPort(ordinal);
                } catch (const Exception& error) {
                    seen.push_back(error.Message());
                }
            }
        };
    }
    clients[1]->Close();
    ASSERT_TRUE(WaitFor([&] { return Count("disconnect ") == 1; }));
    std::lock_guard guard(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "127.0.0.1", IntToStr(clients[2]->LocalPort()),
                                              "Invalid index (out of bounds)",
                                              "Invalid index (out of bounds)"}));
    Unhook();
}

// Busy clients on one port, each asking again as soon as it is served, are served in turn: every
// round of as many events as there are clients reaches each of them once. Taking the lowest
// readable id alone would serve client 0 for ever.
TEST_F(ServerTest, BusyClientsAreServedInTurn) {
    constexpr int kClients = 64;
    constexpr std::size_t kRounds = 3;
    Start();
    auto clients = ConnectTakenIn(kClients);
    std::vector<std::int32_t> served;
    {
        std::lock_guard guard(mutex);
        onData = [&](const std::string& bytes, std::int32_t id) {
            if (bytes == "in") {
                return;
            }
            if (bytes == "go") {
                // Sent from inside the handler: every client is readable before the connection
                // thread looks again.
                std::vector<std::int32_t> ids;
                for (std::size_t i = 0; i < clients.size(); ++i) {
                    clients[i]->Send("busy");
                    ids.push_back(static_cast<std::int32_t>(i));
                }
                EXPECT_TRUE(server->WaitUntilReadable(ids));
                return;
            }
            served.push_back(id);
            if (served.size() < kRounds * kClients) {
                clients[static_cast<std::size_t>(id)]->Send("again");
                EXPECT_TRUE(server->WaitUntilReadable({id}));
            }
        };
    }
    clients[0]->Send("go");
    ASSERT_TRUE(WaitFor([&] { return served.size() >= kRounds * kClients; }));
    std::lock_guard guard(mutex);
    for (std::size_t round = 0; round < kRounds; ++round) {
        const auto first = served.begin() + static_cast<std::ptrdiff_t>(round * kClients);
        EXPECT_EQ(std::set<std::int32_t>(first, first + kClients).size(),
                  static_cast<std::size_t>(kClients))
            << "round " << round;
    }
    Unhook();
}

// Bursts from many connections are read a bounded piece at a time, and no socket keeps its
// receive buffer after its data event: neither while it stays open nor once it has closed.
TEST_F(ServerTest, BurstsAreReadInBoundedPiecesAndNoBufferOutlivesItsEvent) {
    constexpr int kClients = 40;
    constexpr std::size_t kBurst = 256 * 1024;
    std::size_t total = 0;
    std::int32_t largest = 0;
    std::int64_t heldAtProbe = -1;
    onData = [&](const std::string& bytes, std::int32_t) {
        if (bytes == "probe") {
            heldAtProbe = server->BufferBytesHeld() - static_cast<std::int64_t>(bytes.size());
            return;
        }
        total += bytes.size();
        largest = std::max(largest, static_cast<std::int32_t>(bytes.size()));
    };
    Start();
    const std::string burst(kBurst, 'b');
    auto clients = ConnectMany(kClients);
    auto bursting = std::async(std::launch::async, [&] {
        for (auto& client : clients) {
            client->Send(burst);
        }
    });
    ASSERT_TRUE(WaitFor([&] {
        return bursting.wait_for(0s) == std::future_status::ready && total == kClients * kBurst;
    }));
    {
        std::lock_guard guard(mutex);
        EXPECT_LE(largest, kMaxReceive);
    }

    auto probe = Connect();
    probe->Send("probe");
    ASSERT_TRUE(WaitFor([&] { return heldAtProbe >= 0; }));
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(heldAtProbe, 0) << "held by open connections";
    }

    clients.clear();
    ASSERT_TRUE(
        WaitFor([&] { return Count("disconnect ") == static_cast<std::size_t>(kClients); }));
    {
        std::lock_guard guard(mutex);
        heldAtProbe = -1;
    }
    probe->Send("probe");
    ASSERT_TRUE(WaitFor([&] { return heldAtProbe >= 0; }));
    std::lock_guard guard(mutex);
    EXPECT_EQ(heldAtProbe, 0) << "held by closed connections";
}

// A hold ends with its connection: one held from another thread that closes (found by the reply
// that fails, as a held socket is not watched) leaves the slot to a next connection unheld, and
// a hold with the closed connection's serial does nothing to the next one.
TEST_F(ServerTest, HoldEndsWithItsConnection) {
    std::uint64_t serial = 0;
    onData = [&](const std::string& bytes, std::int32_t id) {
        serial = server->ConnectionSerial(id);
        if (bytes == "echo") {
            server->SendText("echo", id);
        }
    };
    Start();
    auto first = Connect();
    first->Send("hi");
    ASSERT_TRUE(WaitFor([&] { return Count("data 0 ") == 1; }));
    std::uint64_t firstSerial = 0;
    {
        std::lock_guard guard(mutex);
        firstSerial = serial;
    }
    server->HoldReading(0, firstSerial, true);
    first->Reset();
    EXPECT_TRUE(server->SendTextTo("to nobody", 0, firstSerial));
    ASSERT_TRUE(WaitFor([&] { return Count("disconnect 0") == 1; }));
    ASSERT_TRUE(WaitIdFree(0));

    auto next = Connect();
    next->Send("taken in");
    ASSERT_TRUE(WaitFor([&] { return Count("data 0 ") == 2; }));
    server->HoldReading(0, firstSerial, true);
    next->Send("echo");
    EXPECT_EQ(next->Receive(5), std::string("echo\0", 5));
}

// CPU seconds (user + system) that process `pid` has used so far.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The fields after the command name (which may hold blanks) start after its parenthesis;
    // user and system time are the 14th and 15th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stol(field);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t DescriptorsOf(pid_t pid) {
    const auto dir = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<std::size_t>(std::distance(dir, std::filesystem::directory_iterator()));
}

// An echo server in a child process (forked while this process has one thread) whose descriptor
// limit, hard limit included, leaves room for three more connections. Its port comes back
// through a pipe; it serves until it is killed.
pid_t StartStarvedEchoServer(std::uint16_t& port) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child != 0) {
        ::close(pipeFds[1]);
        if (::read(pipeFds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
            port = 0;
        }
        ::close(pipeFds[0]);
        return child;
    }
    ::close(pipeFds[0]);
    SetMainThread();
    TestServer server;
    server.SetPort("0");
    server.OnClientData = [&](const std::uint8_t* buffer, std::int32_t length, std::int32_t id) {
        server.SendText(
            std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length)),
            id);
    };
    server.Start();
    const rlimit few{DescriptorsOf(::getpid()) + 3, DescriptorsOf(::getpid()) + 3};
    const std::uint16_t bound = server.BoundPort();
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0 ||
        ::write(pipeFds[1], &bound, sizeof bound) != static_cast<ssize_t>(sizeof bound)) {
        ::_exit(1);
    }
    for (;;) {
        WaitForSynchronize(1s);
        CheckSynchronize();
    }
}

// A connect flood against a server that is out of descriptors: accepting fails, the server
// thread backs off instead of retrying the pending connection at once (its CPU is measured
// beside a spinning thread of this process, which such a retry loop would match on any machine
// load), and once the flood has gone it serves again.
TEST(ServerUnderDescriptorFlood, BacksOffAndServesAgain) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks read the process's memory map to judge an object's type;
    // with every descriptor taken they cannot, report a false type error and start a symbolizer,
    // which takes the descriptors the server is waiting for.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors that this test takes away";
#endif
    std::uint16_t port = 0;
    const pid_t child = StartStarvedEchoServer(port);
    ASSERT_GT(child, 0);
    const auto reap = [child] {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    };
    if (port == 0) {
        reap();
        FAIL() << "the child server did not start";
    }
    const std::size_t idle = DescriptorsOf(child);

    // Connections whose side never closes, opened without waiting on each: the server takes
    // three, the next ones wait in its listening queue.
    std::vector<int> flood;
    for (int i = 0; i < 20; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        flood.push_back(fd);
    }
    EXPECT_TRUE(PumpUntil([&] { return DescriptorsOf(child) >= idle + 3; }));

    // An observation window, not a wait for an event.
    std::atomic<bool> spinning{true};
    double spinnerSeconds = 0;
    std::thread spinner([&] {
        while (spinning.load(std::memory_order_relaxed)) {
        }
        timespec used{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        spinnerSeconds = static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    });
    const double before = CpuSeconds(child);
    std::this_thread::sleep_for(2s);
    const double used = CpuSeconds(child) - before;
    spinning = false;
    spinner.join();
    EXPECT_LT(used, 0.2 * spinnerSeconds)
        << "server CPU seconds " << used << " beside a spinning thread's " << spinnerSeconds;

    for (int fd : flood) {
        ::close(fd);
    }
    {
        Client client(port);
        EXPECT_TRUE(client.Connected());
        client.Send("again");
        EXPECT_EQ(client.Receive(6), std::string("again\0", 6));
    }
    reap();
}

// A large payload arrives whole and in order, in as many data events as it takes.
TEST_F(ServerTest, LargePayloadArrivesWholeAndInOrder) {
    std::string received;
    onData = [&](const std::string& bytes, std::int32_t) { received += bytes; };
    Start();
    auto client = Connect();
    std::string payload(4 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>('a' + i % 26);
    }
    auto sending = std::async(std::launch::async, [&] { client->Send(payload); });
    ASSERT_TRUE(WaitFor([&] { return received.size() >= payload.size(); }));
    sending.get();
    std::lock_guard guard(mutex);
    EXPECT_TRUE(received == payload);
}

// Clients that come and go in numbers, some sending first, some resetting: every one gets its
// connect and its disconnect, and no descriptor is left behind.
TEST_F(ServerTest, ChurnLeavesNoDescriptorBehind) {
    constexpr int kRounds = 200;
    Start();
    auto churn = std::async(std::launch::async, [this] {
        for (int i = 0; i < kRounds; ++i) {
            if (!WaitQuiet([&] { return ConnectsSeen() >= i - kInFlight; })) {
                return;
            }
            Client client(port);
            if (i % 3 == 1) {
                client.Send("request,4,1");
            }
            if (i % 3 == 2) {
                client.Reset();
            }
        }
    });
    ASSERT_TRUE(WaitFor([&] {
        return churn.wait_for(0s) == std::future_status::ready &&
               Count("disconnect ") == static_cast<std::size_t>(kRounds);
    }));
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(Count("connect "), static_cast<std::size_t>(kRounds));
    }
    server.reset();
    EXPECT_EQ(OpenDescriptors(), descriptorsBeforeServer);
}

}  // namespace
}  // namespace kelvo
