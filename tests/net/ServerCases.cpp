// The TCP server's cases that hold on Linux and on Windows alike, compiled into both systems'
// test programs: client ids by slot, more connections than one descriptor set holds, a reply that
// fails inside the data handler, the reads of one step in turn, and a held connection.
#include "tests/net/ServerCases.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::test {
namespace {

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

}  // namespace
}  // namespace kelvo::test
