// Disk usage below a path, summed independently of du from the allocated
// blocks of its entries (hard links counted once).
#pragma once

#include <ftw.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>

inline std::set<std::pair<dev_t, ino_t>>& DiskUsageSeen() {
    static std::set<std::pair<dev_t, ino_t>> seen;
    return seen;
}

inline long long& DiskUsageBytes() {
    static long long bytes = 0;
    return bytes;
}

inline long long DiskUsage(const std::string& path) {
    DiskUsageSeen().clear();
    DiskUsageBytes() = 0;
    nftw(
        path.c_str(),
        [](const char*, const struct stat* st, int, struct FTW*) {
            if (DiskUsageSeen().insert({st->st_dev, st->st_ino}).second) {
                DiskUsageBytes() += static_cast<long long>(st->st_blocks) * 512;
            }
            return 0;
        },
        16, FTW_PHYS);
    return DiskUsageBytes();
}
