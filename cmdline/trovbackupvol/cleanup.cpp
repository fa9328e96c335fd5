// The job's clean-up in a fixed order.
#include "cleanup.h"

#include <algorithm>
#include <utility>

CleanupStack::~CleanupStack() {
    if (!entries_.empty()) Finish(-1);
}

void CleanupStack::Push(CleanupStep step, Release release) {
    entries_.push_back(Entry{step, std::move(release)});
}

int CleanupStack::Finish(int result) {
    // Take the list first: a release that registers something new (it
    // should not) cannot make this loop run for ever or run a step twice.
    std::vector<Entry> entries = std::move(entries_);
    entries_.clear();
    // Later registrations of one step come first: the reverse of taking.
    std::reverse(entries.begin(), entries.end());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.step < b.step; });
    for (Entry& entry : entries) entry.release(result);
    return result;
}

bool CleanupStack::Holds(CleanupStep step) const {
    return std::any_of(entries_.begin(), entries_.end(), [step](const Entry& e) { return e.step == step; });
}
