// The panel connections' figures on their own: an outcome that comes for a connection that has
// gone never lands on the next one of its client id, the failed request's own text is the one
// kept, the recent list stays bounded and in order, texts are cut and made printable, and
// counting from several threads loses nothing.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/LinkScheduler.h"
#include "app/PanelCounters.h"

namespace kelvo {
namespace {

// The figures of the one connection of `kind` and `clientId` (a failure when there is none).
TPanelConnectionFigures FiguresOf(TPanelCounters& counters, TPanelKind kind,
                                  std::int32_t clientId) {
    for (TPanelConnectionFigures& f : counters.Snapshot(1000)) {
        if (f.Kind == kind && f.ClientId == clientId) {
            return f;
        }
    }
    ADD_FAILURE() << "no figures for client id " << clientId;
    return {};
}

TEST(PanelCounters, AnOutcomeForAClosedConnectionNeverLandsOnTheNextOne) {
    TPanelCounters counters;
    counters.Opened(pkEngine, 0, "10.0.0.1");
    const std::uint64_t ticket = counters.Submitted(pkEngine, 0, 5, "0x100,4,1");
    ASSERT_NE(ticket, 0u);
    counters.Closed(pkEngine, 0);
    counters.Opened(pkEngine, 0, "10.0.0.2");  // the client id is given again
    counters.Answered(pkEngine, 0, 5, ticket, true);
    counters.Answered(pkEngine, 0, 5, ticket, false);
    counters.ReplyLost(pkEngine, 0, 5);
    TPanelConnectionFigures f = FiguresOf(counters, pkEngine, 0);
    EXPECT_EQ(f.Address, "10.0.0.2");
    EXPECT_EQ(f.Requests, 0u);
    EXPECT_EQ(f.Replies, 0u);
    EXPECT_EQ(f.ExchangeFailed, 0u);

    // Its own outcomes count, and a reply that could not be handed over is taken back.
    const std::uint64_t own = counters.Submitted(pkEngine, 0, 6, "1");
    counters.Answered(pkEngine, 0, 6, own, true);
    f = FiguresOf(counters, pkEngine, 0);
    EXPECT_EQ(f.Requests, 1u);
    EXPECT_EQ(f.Replies, 1u);
    counters.ReplyLost(pkEngine, 0, 6);
    EXPECT_EQ(FiguresOf(counters, pkEngine, 0).Replies, 0u);
}

// A connection with the scheduler's bound of requests in flight, all failing: each is kept with
// its own text, in the order they failed.
TEST(PanelCounters, AFailedExchangeKeepsTheTextOfItsOwnRequest) {
    TPanelCounters counters;
    counters.Opened(pkPfd, 3, "");
    std::vector<std::uint64_t> tickets;
    for (std::size_t round = 0; round < 3; ++round) {
        tickets.clear();
        for (std::size_t i = 0; i < TLinkScheduler::kSourceBound; ++i) {
            tickets.push_back(counters.Submitted(pkPfd, 3, 9, "0x" + std::to_string(i) + ",4,1"));
        }
        for (std::size_t i = 0; i < tickets.size(); ++i) {
            counters.Answered(pkPfd, 3, 9, tickets[i], i < 8);  // the first eight are answered
        }
    }
    const TPanelConnectionFigures f = FiguresOf(counters, pkPfd, 3);
    EXPECT_EQ(f.Requests, 3 * TLinkScheduler::kSourceBound);
    EXPECT_EQ(f.Replies, 3 * 8u);
    EXPECT_EQ(f.ExchangeFailed, 3 * (TLinkScheduler::kSourceBound - 8));
    ASSERT_EQ(f.Recent.size(), kRecentUnanswered);
    for (std::size_t i = 0; i < f.Recent.size(); ++i) {
        EXPECT_EQ(f.Recent[i].Text, "0x" + std::to_string(8 + i) + ",4,1");
        EXPECT_EQ(f.Recent[i].Reason, "exchange failed");
    }
}

TEST(PanelCounters, TheRecentListIsTheLastEightOldestFirst) {
    TPanelCounters counters;
    counters.Opened(pkClock, 0, "");
    const TUnansweredReason reasons[] = {TUnansweredReason::Malformed, TUnansweredReason::LinkDown,
                                         TUnansweredReason::ExchangeFailed};
    for (int i = 0; i < 20; ++i) {
        // A reason of its own for the odd ones, the kind's plain text for the even ones.
        const std::string reason = i % 2 == 1 ? "reason " + std::to_string(i) : "";
        counters.Unanswered(pkClock, 0, "request " + std::to_string(i), reasons[i % 3], reason);
    }
    const TPanelConnectionFigures f = FiguresOf(counters, pkClock, 0);
    EXPECT_EQ(f.Requests, 20u);
    EXPECT_EQ(f.Replies, 0u);
    EXPECT_EQ(f.Malformed, 7u);
    EXPECT_EQ(f.LinkDown, 7u);
    EXPECT_EQ(f.ExchangeFailed, 6u);
    const char* const plain[] = {"malformed", "link down", "exchange failed"};
    ASSERT_EQ(f.Recent.size(), 8u);
    for (int i = 12; i < 20; ++i) {
        const TUnansweredRequest& r = f.Recent[static_cast<std::size_t>(i - 12)];
        EXPECT_EQ(r.Text, "request " + std::to_string(i));
        EXPECT_EQ(r.Reason, i % 2 == 1 ? "reason " + std::to_string(i) : plain[i % 3]);
    }
}

TEST(PanelCounters, TextsAreCutAndPrintable) {
    struct Case {
        std::string in;
        std::string shown;
    };
    const Case cases[] = {
        {"0x0574,4,1", "0x0574,4,1"},
        {"", ""},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\there\r\n", "tab\\x09here\\x0D\\x0A"},
        {"\x7f\x80\xff", "\\x7F\\x80\\xFF"},
        // The backslash too, so that a text that spells "\x41" is not taken for a byte.
        {"\\x41", "\\x5Cx41"},
        {std::string(64, 'A'), std::string(64, 'A')},
        {std::string(63, 'A') + "BC", std::string(63, 'A') + "B"},
        {std::string(63, 'A') + "\x01" + "xyz", std::string(63, 'A') + "\\x01"},
        {std::string(200, 'Z'), std::string(64, 'Z')},
    };
    TPanelCounters counters;
    counters.Opened(pkSpeed, 1, "");
    for (const Case& c : cases) {
        counters.Unanswered(pkSpeed, 1, c.in, TUnansweredReason::Malformed, "x");
        const TPanelConnectionFigures f = FiguresOf(counters, pkSpeed, 1);
        ASSERT_FALSE(f.Recent.empty());
        EXPECT_EQ(f.Recent.back().Text, c.shown) << "input of " << c.in.size() << " bytes";
    }
}

// What is kept goes with the connections: a closed one leaves nothing, counting for a client id
// without a connection changes nothing, and a snapshot takes at most `most` in kind and client-id
// order while counting them all.
TEST(PanelCounters, FiguresGoWithTheirConnectionAndSnapshotsAreBounded) {
    TPanelCounters counters;
    counters.Opened(pkClock, 2, "c2");
    counters.Opened(pkEngine, 1, "e1");
    counters.Opened(pkClock, 0, "c0");
    counters.Opened(pkEngine, 4, "e4");
    counters.Unanswered(pkEngine, 3, "x", TUnansweredReason::LinkDown, {});  // no connection
    EXPECT_EQ(counters.Submitted(pkEngine, 3, 1, "1"), 0u);
    std::size_t total = 0;
    std::vector<TPanelConnectionFigures> all = counters.Snapshot(100, &total);
    EXPECT_EQ(total, 4u);
    std::vector<std::string> addresses;
    for (const auto& f : all) {
        addresses.push_back(f.Address);
        EXPECT_EQ(f.Requests, 0u) << f.Address;
    }
    EXPECT_EQ(addresses, (std::vector<std::string>{"e1", "e4", "c0", "c2"}));

    const std::vector<TPanelConnectionFigures> two = counters.Snapshot(2, &total);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].Address, "e4");
    EXPECT_EQ(total, 4u);

    counters.Closed(pkEngine, 4);
    counters.Closed(pkEngine, 1);
    counters.Closed(pkEngine, 1);  // twice: nothing more goes
    counters.Closed(pkClock, 7);   // never opened
    all = counters.Snapshot(100, &total);
    EXPECT_EQ(total, 2u);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Address, "c0");
    EXPECT_EQ(counters.Snapshot(0, &total).size(), 0u);
    EXPECT_EQ(total, 2u);
}

// Requests of every kind counted on threads of their own, outcomes on others, snapshots
// meanwhile: every count ends exact (a lost update shows here, a race under the thread
// sanitizer).
TEST(PanelCounters, CountingFromManyThreadsLosesNothing) {
    constexpr int kRequests = 2000;
    TPanelCounters counters;
    for (std::size_t kind = 0; kind < kPanelKindCount; ++kind) {
        counters.Opened(static_cast<TPanelKind>(kind), 0, "");
    }
    struct Handoff {
        std::vector<std::uint64_t> tickets = std::vector<std::uint64_t>(kRequests);
        std::atomic<int> published{0};
    };
    std::array<Handoff, kPanelKindCount> handoffs;
    std::vector<std::thread> threads;
    for (std::size_t kind = 0; kind < kPanelKindCount; ++kind) {
        const auto k = static_cast<TPanelKind>(kind);
        Handoff& handoff = handoffs[kind];
        // The kind's connection thread: its requests, some malformed.
        threads.emplace_back([&counters, &handoff, k] {
            for (int i = 0; i < kRequests; ++i) {
                handoff.tickets[static_cast<std::size_t>(i)] =
                    counters.Submitted(k, 0, 1, "0x100,4,1");
                handoff.published.store(i + 1, std::memory_order_release);
                counters.Unanswered(k, 0, "junk", TUnansweredReason::Malformed, "bad");
            }
        });
        // The thread that exchanges them: their outcomes, every fourth one failed.
        threads.emplace_back([&counters, &handoff, k] {
            for (int i = 0; i < kRequests; ++i) {
                while (handoff.published.load(std::memory_order_acquire) <= i) {
                    std::this_thread::yield();
                }
                counters.Answered(k, 0, 1, handoff.tickets[static_cast<std::size_t>(i)],
                                  i % 4 != 0);
            }
        });
    }
    std::thread reader([&counters] {
        for (int i = 0; i < 200; ++i) {
            (void)counters.Snapshot(100);
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    reader.join();
    for (const TPanelConnectionFigures& f : counters.Snapshot(100)) {
        EXPECT_EQ(f.Requests, 2u * kRequests);
        EXPECT_EQ(f.Replies, kRequests * 3u / 4);
        EXPECT_EQ(f.ExchangeFailed, kRequests / 4u);
        EXPECT_EQ(f.Malformed, static_cast<std::uint64_t>(kRequests));
    }
}

}  // namespace
}  // namespace kelvo
