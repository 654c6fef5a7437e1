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

}  // namespace
}  // namespace kelvo
