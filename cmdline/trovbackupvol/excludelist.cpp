// The job's exclude-files list.
#include "excludelist.h"

#include <string.h>

#include <vector>

#include "activity.h"
#include "excludeitem.h"
#include "trovbackupvol.h"
#include "volselect.h"
#include "zellock.h"
#include "zellog.h"
#include "zeltext.h"

namespace {

// The items of the list: split at ':' (empty ones dropped), then trimmed.
std::vector<std::string> ListItems(const char* list) {
    // Each ':' ends an item. An empty run between two separators, as in "a::b", adds nothing. An
    // item made only of blanks stays as an empty string, which file_item_invalid then rejects.
    std::vector<std::string> items;
    for (const char* p = list; *p;) {
        const char* end = strchrnul(p, ':');
        if (end > p) {
            std::string item(p, end);
            trim(item.data());
            // Building the item again from c_str() ends it at the first '\0' in the buffer after
            // the in-place trim, not at its old length.
            items.emplace_back(item.c_str());
        }
        // Steps past the ':'. At the terminator, end stays put and the loop condition stops the
        // loop.
        p = *end ? end + 1 : end;
    }
    return items;
}

std::string Normalised(const std::string& item) {
    std::string copy = item;
    format_string_with_slash(copy.data());
    // Re-read through c_str() for the same reason as in ListItems, since format_string_with_slash
    // edits the buffer in place.
    return copy.c_str();
}

// "/*" after the text, or "*" when it ends with '/'.
std::string WithAnyBelow(const std::string& text) { return text + (!text.empty() && text.back() == '/' ? "*" : "/*"); }

// What whole mount points are matched against: everything at or below the
// path, or below any name the name list matches.
std::string VirtualPath(const std::string& path, const std::string& files, bool recursion) {
    if (!recursion) return WithAnyBelow(path);
    return WithAnyBelow(path == "/" ? "/" + files : path + "/" + files);
}

}  // namespace

int parse_exclude_files(std::list<_MountedDevices>& dev_list) {
    const char* list = g_backupvol_param.session.exclude_files;
    // With no list, nothing is excluded and the devices stay as they are.
    if (!list) return 0;
    // Keeps the boot warning to one per call, however many items or devices match "/boot".
    bool bootFolderReported = false;
    for (const std::string& item : ListItems(list)) {
        ZEL_LOG(4, "================================\n");
        ZEL_LOG(4, "Exclude files item:%s\n", item.c_str());
        // file_item_invalid has already written its message and log line for a rejected item.
        if (file_item_invalid(item.c_str())) continue;

        const std::string normalised = Normalised(item);
        std::string path = normalised, files;
        const bool recursion = SplitNameListItem(normalised, path, files);
        // When the item is not a name list, path is set back to the whole item, whatever the split
        // left in it.
        if (!recursion) path = normalised;
        ZEL_LOG(4, "Processed path:%s, files:%s, recursion=%d\n", path.c_str(), files.c_str(), (int)recursion);
        const std::string vpath = VirtualPath(path, files, recursion);

        // The iterator is advanced by hand because a matched volume is erased inside the loop.
        for (auto it = dev_list.begin(); it != dev_list.end();) {
            const std::string mountPoint = it->mountPoint;
            ZEL_LOG(4, "Exclude files path:%s, files:%s, virtual path:%s, mount point=%s, recursion=%d\n",
                    path.c_str(), files.c_str(), vpath.c_str(), mountPoint.c_str(), (int)recursion);
            if (wildcard_match_files(mountPoint.c_str(), vpath.c_str())) {
                insert_exclude_volume_activity_log(mountPoint.c_str(), 3);
                ZEL_LOG(3, "Exclude volume %s:%s\n", mountPoint.c_str(), normalised.c_str());
                // A volume left out is not backed up: its lock goes with it.
                unlock_volume(it->fd);
                // erase returns the next device, and continue skips the ++it below. An excluded
                // volume is therefore neither checked for /boot nor recorded in excludeFilesMap.
                it = dev_list.erase(it);
                continue;
            }
            // This is tested inside the device loop, so it only runs while a device is being
            // visited.
            if (!bootFolderReported && wildcard_match_files("/boot", vpath.c_str())) {
                bootFolderReported = true;
                WriteActivityMessage(LOG_TYPE_WARNING, 2033, "CANT_DO_BMR_BOOT_FOLDER");
                ZEL_LOG(3, "Folder %s has been excluded, so BMR is not permitted.\n", "/boot");
            }
            // The owner is the longest remaining mount point that holds the virtual path. Volumes
            // erased for earlier items are no longer candidates.
            const std::string owner = get_max_mntpt_path(dev_list, vpath);
            // A volume is concerned when it owns the item's path. For a name-list item it is also
            // concerned when it is mounted below the item's directory, because the patterns reach
            // names on volumes mounted there.
            const bool concerned = mountPoint == owner || (recursion && MountPointUnderDirectory(mountPoint, path));
            if (concerned) {
                ZEL_LOG(3, "Set excluded files %s:%s\n", mountPoint.c_str(), normalised.c_str());
                excludeFilesMap.emplace(mountPoint, normalised);
            }
            ++it;
        }
    }
    // Always 0, whatever was skipped or excluded.
    return 0;
}

int file_item_invalid(const char* item) {
    // A null item is treated as empty and so is reported invalid.
    const std::string text = item ? item : "";
    bool invalid = text.empty() || text[0] != '/' || HasDotComponent(text);
    std::string dir, names;
    if (!invalid && SplitNameListItem(text, dir, names)) {
        const size_t star = dir.find('*');
        invalid = (star != std::string::npos && dir.find_first_not_of('*', star) != std::string::npos) ||
                  names.find('/') != std::string::npos;
    }
    if (!invalid) return 0;
    WriteActivityMessage(LOG_TYPE_INFO, 2031, "INVALID_EXCLUDE_FILES_TXT", text);
    ZEL_LOG(0, "Exclude files item %s is invalid and ignored\n", text.c_str());
    return 1;
}

int wildcard_match_files(const char* pstring, const char* pmatch) {
    // A null text or pattern never matches.
    if (!pstring || !pmatch) return 0;
    const size_t tlen = strlen(pstring), plen = strlen(pmatch);
    // match[i][j]: the text from i matches the pattern from j. Filled from
    // the ends backwards, so that each '*' costs one pass, not a backtrack.
    std::vector<char> match((tlen + 1) * (plen + 1), 0);
    auto at = [&](size_t i, size_t j) -> char& { return match[i * (plen + 1) + j]; };
    // Uses the i-- > 0 idiom: the first pass has i == tlen, the last i == 0, and an unsigned index
    // never goes below zero.
    for (size_t i = tlen + 1; i-- > 0;) {
        for (size_t j = plen + 1; j-- > 0;) {
            bool m;
            // Once the pattern is used up, it matches only if the text is used up as well.
            if (j == plen) {
                m = i == tlen;
            } else if (i == tlen) {
                m = (pmatch[j] == '*' || pmatch[j] == '/') && at(i, j + 1);
            } else if (pmatch[j] == '*') {
                // A '*' either matches nothing and moves on in the pattern, or takes one character
                // and stays at the same pattern position.
                m = at(i, j + 1) || at(i + 1, j);
            } else if (pmatch[j] == '?') {
                m = at(i + 1, j + 1);
            } else {
                // Any other pattern character, '/' included, must equal the text character. The
                // two texts are compared byte by byte, with case counting.
                m = pmatch[j] == pstring[i] && at(i + 1, j + 1);
            }
            at(i, j) = m;
        }
    }
    return at(0, 0) ? 1 : 0;
}

std::string get_max_mntpt_path(const std::list<_MountedDevices>& dev_list, const std::string& path) {
    std::string best;
    for (const _MountedDevices& dev : dev_list) {
        const std::string mountPoint = dev.mountPoint;
        // Only a strictly longer mount point replaces the best one, so among equal lengths the
        // earliest in the list is kept.
        if (MountPointHolds(mountPoint, path) && (best.empty() || mountPoint.size() > best.size())) best = mountPoint;
    }
    ZEL_LOG(4, "Max match mount point for %s is %s\n", path.c_str(), best.c_str());
    return best;
}
