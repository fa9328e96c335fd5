// The used ranges of each member device, kept as a union of disjoint runs.

#include <algorithm>

#include "btrfsparse.h"

uint64_t add_stripe_to(volume_extent_list& extents, const btrfs_stripe_io& s) {
    if (s.size == 0) return 0;
    device_extent_list& set = extents[s.devid];
    uint64_t start = s.physical;
    uint64_t end = s.physical + s.size;
    if (end < start) end = UINT64_MAX;  // the chunk map never hands out such a range
    uint64_t replaced = 0;

    auto it = set.lower_bound(btrfs_stripe_io(start, 0, s.devid));
    if (it != set.begin()) {
        auto before = std::prev(it);
        if (before->physical + before->size >= start) {
            start = before->physical;
            end = std::max(end, before->physical + before->size);
            replaced += before->size;
            set.erase(before);
        }
    }
    while (it != set.end() && it->physical <= end) {
        end = std::max(end, it->physical + it->size);
        replaced += it->size;
        it = set.erase(it);
    }
    set.emplace_hint(it, start, end - start, s.devid);
    return (end - start) - replaced;
}
