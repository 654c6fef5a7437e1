// The client list's connects and disconnects on their way to the window thread: kept per kind and
// applied in one go however many came, so a flood of them costs memory bounded by the connections
// and rows there are (not by how many came and went), and the window shows the list as it stands
// as soon as its thread runs once.
//
// A row is of a row kind: one of the nine panel kinds (the kind's own value), or kLiveRowKind, a
// client of the live port. Every row kind follows the same rules.
//
// The list's rules are those of one change at a time: a connect appends its row at the end; a
// disconnect removes the topmost row of its kind, or nothing when the kind has none. A connect
// whose row a later disconnect takes before the window has shown it is never drawn. With a trace,
// every change still gets its own line, in the order they happened, written once the window shows
// the result: "row added: ADDRESS CAPTION (N rows)", "row removed: TAG (N rows)", N counting as if
// the changes had been applied one by one.
//
// Threads: Added and Removed from any thread; Apply, SetTrace and the destructor on the main
// thread, which the changes are posted to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "settings/PanelCatalogue.h"

namespace kelvo {

// The row kinds of the client list: the nine panel kinds first (a TPanelKind is its own row kind),
// then the live port's clients.
inline constexpr std::size_t kLiveRowKind = kPanelKindCount;
inline constexpr std::size_t kRowKindCount = kPanelKindCount + 1;

// The "PANEL TYPE" text of a row kind's rows ("ENGINES PANEL", ..., "LIVE CLIENT"). Any thread.
std::string_view RowCaption(std::size_t rowKind);
// The hidden third text that finds a row kind's rows again ("EP", ..., "LV"). Any thread.
std::string_view RowTag(std::size_t rowKind);
// The row kind whose tag a row carries (compared trimmed, as the list has always found its rows),
// or kRowKindCount for a row of none. Any thread.
std::size_t RowKindOfTag(const std::string& tag);

// The client list as the panel services see it: rows of three texts (address, panel type, tag),
// appended at the end, found again by their third text. Main thread only.
class IClientListView {
  public:
    virtual ~IClientListView() = default;
    virtual int RowCount() const = 0;
    virtual void AppendRow(const std::string& address, const std::string& panelType,
                           const std::string& tag) = 0;
    // The row's third column (the kind's tag).
    virtual std::string RowTag(int row) const = 0;
    virtual void DeleteRow(int row) = 0;
};

class TRowChanges {
  public:
    // Main thread. `view` must outlive this object.
    explicit TRowChanges(IClientListView& view);
    // Main thread: changes still posted find the object gone and are dropped.
    ~TRowChanges();
    TRowChanges(const TRowChanges&) = delete;
    TRowChanges& operator=(const TRowChanges&) = delete;

    // Main thread, before any change: where the trace lines go (none without).
    void SetTrace(std::function<void(const std::string& line)> trace);

    // Any thread: a connection of row kind `rowKind` (a TPanelKind or kLiveRowKind) from
    // `address` was accepted / has closed. Never waits for the window thread.
    void Added(std::size_t rowKind, const std::string& address);
    void Removed(std::size_t rowKind);

    // Main thread: applies every change that came so far (posted to run by itself; tests may
    // call it).
    void Apply();

  private:
    struct TPendingAdd {
        std::uint64_t Order;
        std::string Address;
    };
    struct TTraceEntry {
        std::size_t Kind;
        bool Added;
        std::string Address;
    };
    // Asks the main thread to Apply, unless that is asked already. mutex_ held.
    void Post();

    IClientListView& view_;
    std::function<void(const std::string&)> trace_;

    std::mutex mutex_;
    // Guarded by mutex_, per row kind: the rows the window will show once the changes handed to it
    // so far are applied; the removes of those rows still to come; the rows still to be appended.
    std::array<std::size_t, kRowKindCount> shown_{};
    std::array<std::size_t, kRowKindCount> removes_{};
    std::array<std::deque<TPendingAdd>, kRowKindCount> adds_;
    std::uint64_t nextOrder_ = 0;
    std::vector<TTraceEntry> traced_;  // only with a trace
    bool tracing_ = false;
    bool posted_ = false;

    std::shared_ptr<TRowChanges*> self_;
};

}  // namespace kelvo
