#include "app/RowChanges.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"

namespace kelvo {

namespace {

// The live port's clients in the list. Their tag is no panel kind's, so no disconnect of a panel
// ever takes one of their rows, nor the other way round.
constexpr std::string_view kLiveRowCaption = "LIVE CLIENT";
constexpr std::string_view kLiveRowTag = "LV";

}  // namespace

std::string_view RowCaption(std::size_t rowKind) {
    assert(rowKind < kRowKindCount);
    return rowKind < kPanelKindCount ? CatalogueRow(static_cast<TPanelKind>(rowKind)).ListCaption
                                     : kLiveRowCaption;
}

std::string_view RowTag(std::size_t rowKind) {
    assert(rowKind < kRowKindCount);
    return rowKind < kPanelKindCount ? CatalogueRow(static_cast<TPanelKind>(rowKind)).Tag
                                     : kLiveRowTag;
}

std::size_t RowKindOfTag(const std::string& tag) {
    const std::string trimmed = Trim(tag);
    for (std::size_t rowKind = 0; rowKind < kRowKindCount; ++rowKind) {
        if (trimmed == RowTag(rowKind)) {
            return rowKind;
        }
    }
    return kRowKindCount;
}

TRowChanges::TRowChanges(IClientListView& view)
    : view_(view), self_(std::make_shared<TRowChanges*>(this)) {}

TRowChanges::~TRowChanges() {
    assert(IsMainThread());
    *self_ = nullptr;
}

void TRowChanges::SetTrace(std::function<void(const std::string&)> trace) {
    assert(IsMainThread());
    std::lock_guard lock(mutex_);
    trace_ = std::move(trace);
    tracing_ = static_cast<bool>(trace_);
}

void TRowChanges::Post() {
    if (posted_) {
        return;
    }
    posted_ = true;
    PostToMainThread([self = self_] {
        if (*self != nullptr) {
            (*self)->Apply();
        }
    });
}

void TRowChanges::Added(std::size_t kind, const std::string& address) {
    assert(kind < kRowKindCount);
    std::lock_guard lock(mutex_);
    adds_[kind].push_back(TPendingAdd{nextOrder_++, address});
    if (tracing_) {
        traced_.push_back(TTraceEntry{kind, true, address});
    }
    Post();
}

void TRowChanges::Removed(std::size_t kind) {
    assert(kind < kRowKindCount);
    std::lock_guard lock(mutex_);
    if (removes_[kind] < shown_[kind]) {
        ++removes_[kind];  // the topmost row of the kind that stays shown
    } else if (!adds_[kind].empty()) {
        adds_[kind].pop_front();  // every shown row goes already: the first row still to come
    } else {
        return;  // no row of the kind: nothing changes
    }
    if (tracing_) {
        traced_.push_back(TTraceEntry{kind, false, {}});
    }
    Post();
}

void TRowChanges::Apply() {
    assert(IsMainThread());
    std::array<std::size_t, kRowKindCount> removes{};
    std::vector<std::pair<std::size_t, TPendingAdd>> adds;
    std::vector<TTraceEntry> traced;
    std::array<std::size_t, kRowKindCount> expected{};
    {
        std::lock_guard lock(mutex_);
        posted_ = false;
        removes = removes_;
        for (std::size_t kind = 0; kind < kRowKindCount; ++kind) {
            for (TPendingAdd& add : adds_[kind]) {
                adds.emplace_back(kind, std::move(add));
            }
            // From now on the changes that come find the list as this call leaves it.
            shown_[kind] = shown_[kind] - removes_[kind] + adds_[kind].size();
            expected[kind] = shown_[kind];
            removes_[kind] = 0;
            adds_[kind].clear();
        }
        traced.swap(traced_);
    }
    if (adds.empty() && traced.empty() &&
        std::all_of(removes.begin(), removes.end(), [](std::size_t r) { return r == 0; })) {
        return;
    }
    std::sort(adds.begin(), adds.end(),
              [](const auto& a, const auto& b) { return a.second.Order < b.second.Order; });
    const int rowsBefore = view_.RowCount();

    // The topmost rows of each kind go, in one walk of the list, from the bottom up so that the
    // rows still to look at keep their places.
    bool anyRemove = false;
    for (std::size_t r : removes) {
        anyRemove = anyRemove || r > 0;
    }
    if (anyRemove) {
        std::vector<int> doomed;
        std::array<std::size_t, kRowKindCount> left = removes;
        std::array<std::size_t, kRowKindCount> kept{};
        for (int row = 0; row < view_.RowCount(); ++row) {
            const std::size_t kind = RowKindOfTag(view_.RowTag(row));
            if (kind >= kRowKindCount) {
                continue;
            }
            if (left[kind] > 0) {
                --left[kind];
                doomed.push_back(row);
            } else {
                ++kept[kind];
            }
        }
        for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) {
            view_.DeleteRow(*it);
        }
        // Rows that someone else took meanwhile: the removes left over take the kind's first rows
        // still to come, as they would have one by one.
        for (std::size_t kind = 0; kind < kRowKindCount; ++kind) {
            for (auto it = adds.begin(); left[kind] > 0 && it != adds.end();) {
                if (it->first == kind) {
                    it = adds.erase(it);
                    --left[kind];
                } else {
                    ++it;
                }
            }
        }
        // The list's own count of each kind corrects the expectation, should anything else have
        // changed the list.
        for (const auto& [kind, add] : adds) {
            ++kept[kind];
        }
        std::lock_guard lock(mutex_);
        for (std::size_t kind = 0; kind < kRowKindCount; ++kind) {
            if (kept[kind] == expected[kind]) {
                continue;
            }
            const auto corrected = static_cast<long long>(shown_[kind]) +
                                   static_cast<long long>(kept[kind]) -
                                   static_cast<long long>(expected[kind]);
            shown_[kind] = corrected < 0 ? 0 : static_cast<std::size_t>(corrected);
        }
    }
    for (const auto& [kind, add] : adds) {
        view_.AppendRow(add.Address, std::string(RowCaption(kind)), std::string(RowTag(kind)));
    }

    if (trace_) {
        int rows = rowsBefore;
        for (const TTraceEntry& entry : traced) {
            if (entry.Added) {
                ++rows;
                trace_("row added: " + entry.Address + " " + std::string(RowCaption(entry.Kind)) +
                       " (" + IntToStr(rows) + " rows)");
            } else {
                --rows;
                trace_("row removed: " + std::string(RowTag(entry.Kind)) + " (" + IntToStr(rows) +
                       " rows)");
            }
        }
    }
}

}  // namespace kelvo
