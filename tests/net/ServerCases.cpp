// The TCP server's cases that hold on Linux and on Windows alike, compiled into both systems'
// test programs: client ids by slot, replies from the handlers and from other threads, handlers
// that raise, starting and destroying, more connections than one descriptor set holds, a reply
// that fails inside the data handler, the reads of one step in turn, held connections, bursts and
// large payloads.
#include "tests/net/ServerCases.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;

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

TEST_F(ServerTest, ClientIdsAreSlotsWithTheLowestClosedOneReused) {
    std::string address;
    onConnect = [&](std::int32_t id) {
        if (id == 0) {
            address = server->GetClientAddress(id);
        }
    };
    Start();
    auto first = Connect();
    ASSERT_TRUE(WaitEvents(1));
    auto second = Connect();
    ASSERT_TRUE(WaitEvents(2));
    first->Close();
    ASSERT_TRUE(WaitEvents(3));
    ASSERT_TRUE(WaitIdFree(0));
    auto third = Connect();
    ASSERT_TRUE(WaitEvents(4));
    EXPECT_EQ(Recorded(), (Events{"connect 0", "connect 1", "disconnect 0", "connect 0"}));
    std::lock_guard guard(mutex);
    EXPECT_EQ(address, "127.0.0.1");
}

// More connections than one descriptor set held (64 on Windows by default): every one of them is
// read and answered, and read again later, in any order of the clients.
TEST_F(ServerTest, MoreThan64ConnectionsAreAllServed) {
    constexpr int kClients = 80;
    onData = [&](const std::string& bytes, std::int32_t id) { server->SendText(bytes, id); };
    Start();
    auto clients = ConnectMany(kClients, [](int i) { return "client " + IntToStr(i); });
    ASSERT_EQ(clients.size(), static_cast<std::size_t>(kClients));
    for (int i = 0; i < kClients; ++i) {
        const std::string text = "client " + IntToStr(i);
        EXPECT_EQ(clients[static_cast<std::size_t>(i)]->Receive(text.size() + 1),
                  text + std::string(1, '\0'))
            << "client " << i;
    }
    for (int i = kClients - 1; i >= 0; --i) {
        const std::string text = "again " + IntToStr(i);
        clients[static_cast<std::size_t>(i)]->Send(text);
        EXPECT_EQ(clients[static_cast<std::size_t>(i)]->Receive(text.size() + 1),
                  text + std::string(1, '\0'))
            << "client " << i;
    }
}

// A reply to a client that has reset fails: the connection is closed, its disconnect event runs
// inside the data handler, once, the failure is logged with the system's text, and the server
// goes on serving others.
TEST_F(ServerTest, FailedReplyDisconnectsInsideTheHandler) {
    Start();
    auto clients = ConnectMany(2);
    std::vector<std::string> inside;
    {
        std::lock_guard guard(mutex);
        onData = [&](const std::string& bytes, std::int32_t id) {
            if (bytes == "reset me") {
                clients[0]->Reset();
                inside.push_back(SendUntilRefused(id) ? "sent" : "not sent");
                inside.push_back(events.back());
            } else {
                server->SendText("fine", id);
            }
        };
    }
    clients[0]->Send("reset me");
    ASSERT_TRUE(WaitFor([&] { return inside.size() == 2; }));
    ASSERT_TRUE(PumpUntil([&] { return !logged.empty(); }));
#ifdef _WIN32
    // The text is the system's, which differs between Windows and Wine.
    EXPECT_EQ(logged.front().rfind("TcpSend went wrong, Message: ", 0), 0u) << logged.front();
#else
    EXPECT_EQ(logged,
              std::vector<std::string>{"TcpSend went wrong, Message: Connection reset by peer"});
#endif
    clients[1]->Send("still there?");
    EXPECT_EQ(clients[1]->Receive(5), std::string("fine\0", 5));
    std::lock_guard guard(mutex);
    EXPECT_EQ(inside, (std::vector<std::string>{"not sent", "disconnect 0"}));
    EXPECT_EQ(Count("disconnect "), 1u);
}

// What the data handler of client 1 does in the step that finds clients 0, 1 and 2 readable.
enum class DuringTheStep { Nothing, ClosesClient2, HoldsClient0 };

class ReadsAllTest : public ServerTest, public ::testing::WithParamInterface<DuringTheStep> {};

// One step reads every socket its wait found readable, one data event each, in turn (the ids
// after the one read last, then round from the lowest), and then raises OnReadsDone once. A
// socket that an earlier handler of the step closed (a failed reply) or held is not read.
TEST_P(ReadsAllTest, OneStepReadsEveryReadableSocketInTurnThenReadsDoneOnce) {
    recordReadsDone = true;
    std::vector<std::unique_ptr<Client>> clients;
    std::uint64_t held = 0;
    onData = [&](const std::string& bytes, std::int32_t) {
        if (bytes == "go") {
            // Sent from inside the handler: all three are readable when the thread looks again.
            clients[2]->Send("from 2");
            clients[1]->Send("from 1");
            clients[0]->Send("from 0");
            EXPECT_TRUE(server->WaitUntilReadable({0, 1, 2}));
        } else if (bytes == "from 1" && GetParam() == DuringTheStep::ClosesClient2) {
            clients[2]->Reset();
            EXPECT_FALSE(SendUntilRefused(2));
        } else if (bytes == "from 1" && GetParam() == DuringTheStep::HoldsClient0) {
            held = server->ConnectionSerial(0);
            server->HoldReading(0, held, true);
        }
    };
    Start();
    std::size_t start = 0;
    {
        auto connected = ConnectTakenIn(3);
        // The step that read the last "in" ends with its reads-done; then nothing is under way.
        ASSERT_TRUE(WaitFor([&] { return events.back() == "reads done"; }));
        std::lock_guard guard(mutex);
        clients = std::move(connected);
        start = events.size();
    }
    clients[0]->Send("go");
    Events expected{"data 0 go",     "reads done",    "data 1 from 1",
                    "data 2 from 2", "data 0 from 0", "reads done"};
    if (GetParam() == DuringTheStep::ClosesClient2) {
        expected[3] = "disconnect 2";
    }
    if (GetParam() == DuringTheStep::HoldsClient0) {
        expected.erase(expected.begin() + 4);
    }
    ASSERT_TRUE(WaitEvents(start + expected.size()));
    Events seen = Recorded();
    EXPECT_EQ(Events(seen.begin() + static_cast<std::ptrdiff_t>(start), seen.end()), expected);
    if (GetParam() == DuringTheStep::HoldsClient0) {
        std::uint64_t serial = 0;
        {
            std::lock_guard guard(mutex);
            serial = held;
        }
        server->HoldReading(0, serial, false);
        ASSERT_TRUE(WaitEvents(start + expected.size() + 2));
        seen = Recorded();
        EXPECT_EQ(Events(seen.end() - 2, seen.end()), (Events{"data 0 from 0", "reads done"}));
    }
}

INSTANTIATE_TEST_SUITE_P(, ReadsAllTest,
                         ::testing::Values(DuringTheStep::Nothing, DuringTheStep::ClosesClient2,
                                           DuringTheStep::HoldsClient0),
                         [](const ::testing::TestParamInfo<DuringTheStep>& param) {
                             switch (param.param) {
                                 case DuringTheStep::Nothing:
                                     return "Nothing";
                                 case DuringTheStep::ClosesClient2:
                                     return "ClosesClient2";
                                 case DuringTheStep::HoldsClient0:
                                     return "HoldsClient0";
                             }
                             return "";
                         });

// A connection held from its own data handler is not read while the other connection of the
// server is served, and its replies still go out; once released, the bytes it kept arrive.
TEST_F(ServerTest, HeldConnectionKeepsItsBytesWhileOthersAreServed) {
    std::uint64_t serial = 0;
    SOCKET heldHandle = INVALID_SOCKET;
    onData = [&](const std::string& bytes, std::int32_t id) {
        if (bytes == "hold me") {
            serial = server->ConnectionSerial(id);
            heldHandle = server->HandleOf(id);
            server->HoldReading(id, serial, true);
        } else if (id == 1) {
            server->SendText("served", id);
        }
    };
    Start();
    auto clients = ConnectMany(2);
    clients[0]->Send("hold me");
    ASSERT_TRUE(WaitFor([&] { return Count("data 0 ") == 1; }));
    std::uint64_t held = 0;
    SOCKET handle = INVALID_SOCKET;
    {
        std::lock_guard guard(mutex);
        held = serial;
        handle = heldHandle;
    }
    // Client 0's bytes are with the server's socket before client 1's are sent: had they been
    // read, it would be no later than in the step that reads client 1.
    clients[0]->Send("kept back");
    ASSERT_TRUE(TestServer::WaitReadable(handle));
    clients[1]->Send("b");
    EXPECT_EQ(clients[1]->Receive(7), std::string("served\0", 7));
    EXPECT_TRUE(server->SendTextTo("still answered", 0, held));
    EXPECT_EQ(clients[0]->Receive(15), std::string("still answered\0", 15));
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(Count("data 0 "), 1u);
    }
    server->HoldReading(0, held, false);
    ASSERT_TRUE(WaitFor([&] { return Count("data 0 ") == 2; }));
    EXPECT_EQ(Recorded().back(), "data 0 kept back");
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

// A server given one interface address listens there alone from its first listen on: 127.0.0.2,
// as local to the machine as 127.0.0.1 (all of 127/8 is), is refused. An address that is not
// exactly one of the machine's interfaces' makes Start raise before any socket is made, so the
// port is open nowhere.
TEST_F(ServerTest, InterfaceAddressIsTheOnlyAddressListenedOn) {
    server->InterfaceAddress = "127.0.0.1";
    Start();
    EXPECT_TRUE(Connects("127.0.0.1", port));
    EXPECT_FALSE(Connects("127.0.0.2", port));
    ASSERT_TRUE(WaitEvents(2));  // the first one's connect and disconnect, nothing else
    EXPECT_EQ(Recorded(), (Events{"connect 0", "disconnect 0"}));

    for (const char* foreign : {"198.51.100.77", "127.0.0.2", "localhost", " 127.0.0.1"}) {
        SCOPED_TRACE(foreign);
        TestServer elsewhere;
        elsewhere.SetPort(IntToStr(port));
        elsewhere.InterfaceAddress = foreign;
        try {
            elsewhere.Start();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& error) {
            EXPECT_EQ(error.Message(), std::string(foreign) + " is not a valid interface address");
        }
        EXPECT_TRUE(elsewhere.Suspended());
        EXPECT_FALSE(elsewhere.HasListener());
    }
}

TEST_F(ServerTest, DestroyNeverStartedServer) {
    server.reset();  // runs its thread briefly and ends
    EXPECT_TRUE(Recorded().empty());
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

}  // namespace
}  // namespace kelvo::test
