// The client list's changes on their way to the window thread: applied in one go, they leave the
// list and the trace exactly as one change at a time would, and a flood of them costs one queued
// call, not one per change.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/RowChanges.h"
#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"

namespace kelvo {
namespace {

struct ListView : IClientListView {
    std::vector<std::array<std::string, 3>> rows;
    int RowCount() const override { return static_cast<int>(rows.size()); }
    void AppendRow(const std::string& a, const std::string& p, const std::string& t) override {
        rows.push_back({a, p, t});
    }
    std::string RowTag(int row) const override { return rows[static_cast<std::size_t>(row)][2]; }
    void DeleteRow(int row) override { rows.erase(rows.begin() + row); }
};

// The list's rules one change at a time, with the trace line each change writes.
struct OneByOne {
    ListView list;
    std::vector<std::string> trace;
    void Add(TPanelKind kind, const std::string& address) {
        const auto& row = CatalogueRow(kind);
        list.AppendRow(address, std::string(row.ListCaption), std::string(row.Tag));
        trace.push_back("row added: " + address + " " + std::string(row.ListCaption) + " (" +
                        IntToStr(list.RowCount()) + " rows)");
    }
    void Remove(TPanelKind kind) {
        const auto& row = CatalogueRow(kind);
        for (int i = 0; i < list.RowCount(); ++i) {
            if (Trim(list.RowTag(i)) == row.Tag) {
                list.DeleteRow(i);
                trace.push_back("row removed: " + std::string(row.Tag) + " (" +
                                IntToStr(list.RowCount()) + " rows)");
                return;
            }
        }
    }
};

// Random connects and disconnects of a few kinds, applied now and then in one go: the list and the
// trace always end as the one-at-a-time rules leave them, whatever came between two applies.
TEST(RowChanges, AppliedInOneGoTheyLeaveTheListAsOneAtATime) {
    std::mt19937 random(20270103);
    for (int round = 0; round < 200; ++round) {
        ListView view;
        std::vector<std::string> trace;
        OneByOne expected;
        {
            TRowChanges changes(view);
            changes.SetTrace([&](const std::string& line) { trace.push_back(line); });
            std::array<int, kPanelKindCount> open{};
            const TPanelKind kinds[] = {pkEngine, pkClock, pkPfd};
            for (int step = 0; step < 60; ++step) {
                const TPanelKind kind = kinds[random() % 3];
                const unsigned what = random() % 10;
                if (what < 5) {
                    const std::string address = "127.0." + IntToStr(round) + "." + IntToStr(step);
                    changes.Added(kind, address);
                    expected.Add(kind, address);
                    ++open[kind];
                } else if (what < 9) {
                    // Sometimes a disconnect of a kind without rows: it changes nothing.
                    changes.Removed(kind);
                    expected.Remove(kind);
                    if (open[kind] > 0)
                        --open[kind];
                } else {
                    CheckSynchronize();
                    ASSERT_EQ(view.rows, expected.list.rows) << "round " << round;
                }
            }
            CheckSynchronize();
        }
        ASSERT_EQ(view.rows, expected.list.rows) << "round " << round;
        ASSERT_EQ(trace, expected.trace) << "round " << round;
    }
}

// Idle panels' rows, then a flood of connects and closes from another thread while the window's
// thread does not run: one queued call in all, and the list as it stands once it runs.
TEST(RowChanges, AFloodIsOneQueuedCallAndEndsWithTheListAsItStands) {
    ListView view;
    TRowChanges changes(view);
    for (int i = 0; i < 50; ++i)
        changes.Added(i % 2 == 0 ? pkClock : pkEngine, "10.0.0." + IntToStr(i));
    CheckSynchronize();
    ASSERT_EQ(view.rows.size(), 50u);
    const std::size_t queuedBefore = QueuedCalls();

    std::thread flood([&] {
        for (int i = 0; i < 200000; ++i) {
            changes.Added(pkClock, "10.1.0.1");
            changes.Removed(pkClock);
        }
        changes.Added(pkClock, "10.2.0.1");  // the panel that comes after the flood
    });
    flood.join();
    EXPECT_EQ(QueuedCalls(), queuedBefore + 1) << "each change queued a call of its own";
    CheckSynchronize();
    // Every flood connection took the topmost CLOCK row away in turn: the idle CLOCK rows went
    // first, then the flood's own; the ENGINES rows stay, the last panel is listed.
    ASSERT_EQ(view.rows.size(), 51u);
    EXPECT_EQ(view.rows.back()[0], "10.2.0.1");
    int clocks = 0;
    for (const auto& row : view.rows)
        clocks += row[2] == "CLOCK" ? 1 : 0;
    EXPECT_EQ(clocks, 26);
}

// The live port's clients are a row kind of their own: same rules (appended at the end, a
// disconnect takes the topmost row of the kind), their own caption and tag, and never a panel's
// row nor the other way round, whether the changes are applied one by one or in one go.
TEST(RowChanges, LiveClientsAreARowKindOfTheirOwn) {
    EXPECT_EQ(RowCaption(kLiveRowKind), "LIVE CLIENT");
    EXPECT_EQ(RowTag(kLiveRowKind), "LV");
    EXPECT_EQ(RowKindOfTag(" LV "), kLiveRowKind);
    EXPECT_EQ(RowKindOfTag("CLOCK"), static_cast<std::size_t>(pkClock));
    EXPECT_EQ(RowKindOfTag("LIVE CLIENT"), kRowKindCount);
    for (const auto& row : PanelCatalogue) {
        EXPECT_EQ(RowCaption(row.Kind), row.ListCaption);
        EXPECT_EQ(RowTag(row.Kind), row.Tag);
    }

    struct Change {
        std::size_t rowKind;
        const char* address;  // nullptr: a disconnect
    };
    using Rows = std::vector<std::array<std::string, 3>>;
    struct Case {
        const char* what;
        std::vector<Change> changes;
        Rows rows;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {"a live client's row is appended like a panel's",
         {{pkEngine, "10.0.0.1"}, {kLiveRowKind, "127.0.0.1"}, {pkClock, "10.0.0.2"}},
         {{"10.0.0.1", "ENGINES PANEL", "EP"},
          {"127.0.0.1", "LIVE CLIENT", "LV"},
          {"10.0.0.2", "CLOCK", "CLOCK"}},
         {"row added: 10.0.0.1 ENGINES PANEL (1 rows)", "row added: 127.0.0.1 LIVE CLIENT (2 rows)",
          "row added: 10.0.0.2 CLOCK (3 rows)"}},
        {"a live disconnect takes the topmost live row, never a panel's",
         {{pkEngine, "10.0.0.1"},
          {kLiveRowKind, "127.0.0.1"},
          {kLiveRowKind, "127.0.0.2"},
          {kLiveRowKind, nullptr}},
         {{"10.0.0.1", "ENGINES PANEL", "EP"}, {"127.0.0.2", "LIVE CLIENT", "LV"}},
         {"row added: 10.0.0.1 ENGINES PANEL (1 rows)", "row added: 127.0.0.1 LIVE CLIENT (2 rows)",
          "row added: 127.0.0.2 LIVE CLIENT (3 rows)", "row removed: LV (2 rows)"}},
        {"a live disconnect without live rows changes nothing",
         {{pkEngine, "10.0.0.1"}, {kLiveRowKind, nullptr}},
         {{"10.0.0.1", "ENGINES PANEL", "EP"}},
         {"row added: 10.0.0.1 ENGINES PANEL (1 rows)"}},
        {"a panel's disconnect leaves the live rows",
         {{kLiveRowKind, "127.0.0.1"}, {pkPfd, "10.0.0.3"}, {pkPfd, nullptr}},
         {{"127.0.0.1", "LIVE CLIENT", "LV"}},
         {"row added: 127.0.0.1 LIVE CLIENT (1 rows)", "row added: 10.0.0.3 PFD PANEL (2 rows)",
          "row removed: PFD (1 rows)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool oneByOne : {true, false}) {
            ListView view;
            std::vector<std::string> trace;
            TRowChanges changes(view);
            changes.SetTrace([&](const std::string& line) { trace.push_back(line); });
            for (const Change& change : c.changes) {
                if (change.address != nullptr) {
                    changes.Added(change.rowKind, change.address);
                } else {
                    changes.Removed(change.rowKind);
                }
                if (oneByOne) {
                    CheckSynchronize();
                }
            }
            CheckSynchronize();
            EXPECT_EQ(view.rows, c.rows) << (oneByOne ? "one by one" : "in one go");
            EXPECT_EQ(trace, c.trace) << (oneByOne ? "one by one" : "in one go");
        }
    }
}

}  // namespace
}  // namespace kelvo
