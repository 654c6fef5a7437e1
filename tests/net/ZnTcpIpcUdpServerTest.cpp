// The TCP server and its connection thread on real loopback clients, in what needs Linux: the
// descriptors left behind (counted in /proc), a descriptor limit (in a forked server), the
// listening socket's inode, the system's text for a port in use. The cases that hold on Windows as
// well, and the fixture, are in ServerCases.h and ServerCases.cpp.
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
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
using test::Events;
using test::kDeadline;
using test::OpenDescriptors;
using test::ServerTest;
using test::TestServer;

bool PumpUntil(const std::function<bool()>& done) {
    return test::PumpUntil(done, kDeadline);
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
