// The btrfs facade's C++ side: the same operations as the plain functions
// of trovfs.h, telling why when they fail (for trovfsmap and the tests).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "btrfsparse.h"
#include "trovfs.h"

// Parses the volume made of paths (its members, in any order) into a new
// handle for member target; null with *why set.
btrfs_fs* trovbtrfs_open(const std::vector<std::string>& paths, const char* target, std::string* why);
// A handle for member target over a copy of share's parser (whose bitmap
// was built); null with *why set.
btrfs_fs* trovbtrfs_clone(const btrfs_fs* share, const char* target, std::string* why);
// btrfs_fs_get_bitmap with the reason.
int trovbtrfs_get_bitmap(btrfs_fs* fs, std::string* why);

// Runs body and turns any exception it throws into a level-0 log line
// ("disk_io_exception: ...", "btrfs_parse_exception: ...", or `unknown`
// for anything else) and its text in *why; true when body returned.
bool trovbtrfs_guard(const std::function<void()>& body, std::string* why, const char* unknown);

// Reads the first superblock of path and checks its magic and bytenr;
// false (logged) when that fails.
bool trovbtrfs_read_first_super(const char* path, btrfs_super_block& sb);

// Fills buf from the output of "btrfs filesystem show" (lines "devid N size
// ... path P"): 0 when exactly buf_cnt members are listed, -12 when more
// are, -1 with *why otherwise.
int trovbtrfs_parse_device_list(const std::string& text, btrfs_dev_info* buf, int buf_cnt, std::string* why);
// The same into members, which grows only by the lines listed (at most
// expected of them).
int trovbtrfs_parse_device_list(const std::string& text, std::vector<btrfs_dev_info>& members, size_t expected,
                                std::string* why);

// The members of the btrfs volume on devname, in the tool's order: the
// device alone when its first superblock counts one member, else the list
// of "btrfs filesystem show", which must hold exactly the count the
// superblock records. 0, or -1 (logged, with *why). Nothing is sized by
// the recorded count itself.
int trovbtrfs_list_members(const char* devname, std::vector<btrfs_dev_info>& members, std::string* why);

// The byte ranges on member `member` (named as in the volume's member list)
// of the volume's logical range [logical, logical + length): one per copy
// that lies on that member, in logical order (none when every copy lies on
// other members). False with *why set when the parser does not know the
// member or a piece of the range lies in no chunk.
bool trovbtrfs_map_to_member(const btrfs_fs* fs, const char* member, uint64_t logical, uint64_t length,
                             std::vector<btrfs_stripe_io>& ranges, std::string* why);
