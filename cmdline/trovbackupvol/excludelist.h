// The job's exclude-files list: each item checked, the volumes it covers
// whole taken out of the selection, and the items recorded per volume in
// excludeFilesMap for the deletion inside each volume's snapshot.
//
// Items are separated by ':' and trimmed; an item is an absolute path (it
// may hold '*' and '?'), or the name-list form "<dir>/(<pattern>|...)" whose
// patterns apply to names anywhere below <dir>, also on volumes mounted
// below it (excludeitem.h).
#pragma once

#include <list>
#include <string>

#include "zelmount.h"

// Works through g_backupvol_param's exclude-files list once per job:
// removes from dev_list every volume whose mount point falls under an item
// and records the items that concern each remaining volume. Always 0.
int parse_exclude_files(std::list<_MountedDevices>& dev_list);

// 1 (after the activity message) when the trimmed item is invalid: not
// absolute, a "." or ".." component, a '*' not closing the directory part of
// a name-list item, or a '/' in its name part. Else 0.
int file_item_invalid(const char* item);

// 1 when the pattern matches the whole text, else 0: '*' takes any run of
// characters ('/' included), '?' any one character, every other character
// itself; at the end of the text a pattern's '*' and '/' match nothing.
int wildcard_match_files(const char* pstring, const char* pmatch);

// The longest mount point of the list that holds path (at '/' boundaries);
// the first of equal length wins; empty when none does.
std::string get_max_mntpt_path(const std::list<_MountedDevices>& dev_list, const std::string& path);
