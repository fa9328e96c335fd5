// The exclude-files list: which volumes an item takes out whole, which
// volumes get which items, what is refused, and the matcher under it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "excludefiles.h"
#include "excludelist.h"
#include "backupvol_env.h"
#include "trovbackupvol.h"

namespace test_exclude_lists {

namespace {

using backupvoltest::ActivityCodes;

_MountedDevices Volume(const std::string& mountPoint) {
    _MountedDevices dev{};
    snprintf(dev.deviceName, sizeof dev.deviceName, "/dev/vol%s", mountPoint.c_str());
    snprintf(dev.mountPoint, sizeof dev.mountPoint, "%s", mountPoint.c_str());
    snprintf(dev.fsType, sizeof dev.fsType, "ext4");
    dev.fd = -1;
    return dev;
}

struct ListCase {
    const char* name;
    std::vector<std::string> volumes;   // the selection, in order
    std::string list;                   // the job's exclude-files list
    std::vector<std::string> remaining; // the selection afterwards
    std::vector<std::string> recorded;  // "mount point -> item", in map order
    std::vector<std::string> activity;  // "type code" lines
};

// Runs parse_exclude_files over the volumes with the list.
void RunList(const ListCase& c, std::vector<std::string>& remaining, std::vector<std::string>& recorded) {
    backupvoltest::WorkDir();
    backupvoltest::ClearActivityLog();
    excludeFilesMap.clear();
    std::list<_MountedDevices> devs;
    for (const std::string& mp : c.volumes) devs.push_back(Volume(mp));
    std::string list = c.list;
    g_backupvol_param.session.exclude_files = list.data();
    g_backupvol_param.session.exclude_files_enable = 1;
    EXPECT_EQ(0, parse_exclude_files(devs));
    g_backupvol_param.session.exclude_files = nullptr;
    g_backupvol_param.session.exclude_files_enable = 0;
    for (const _MountedDevices& dev : devs) remaining.push_back(dev.mountPoint);
    for (const auto& [mp, item] : excludeFilesMap) recorded.push_back(mp + " -> " + item);
}

TEST(ExcludeFilesList, VolumesTakenOutAndItemsRecordedPerVolume) {
    const std::vector<ListCase> cases = {
        {"volume item after the root", {"/", "/home"}, "/home", {"/"}, {}, {"3 12014"}},
        {"volume item before the root", {"/home", "/"}, "/home", {"/"}, {"/ -> /home"}, {"3 12014"}},
        {"root item takes every volume", {"/", "/data"}, "/", {}, {}, {"3 2006", "3 12014"}},
        {"names below the root concern every volume",
         {"/", "/data"}, "/(*.tmp)", {"/", "/data"}, {"/ -> /(*.tmp)", "/data -> /(*.tmp)"}, {}},
        {"names below a directory reach volumes mounted below it, not beside it",
         {"/", "/var", "/var/log/audit", "/var/logarchive"},
         "/var/log/(*.log)",
         {"/", "/var", "/var/log/audit", "/var/logarchive"},
         {"/var -> /var/log/(*.log)", "/var/log/audit -> /var/log/(*.log)"},
         {}},
        {"a file goes to the volume that holds it", {"/", "/home"}, "/home/user/big.iso", {"/", "/home"},
         {"/home -> /home/user/big.iso"}, {}},
        {"/home2 is not inside /home", {"/", "/home"}, "/home2/file", {"/", "/home"}, {"/ -> /home2/file"}, {}},
        {"/data does not hold /database", {"/", "/database"}, "/data", {"/", "/database"}, {"/ -> /data"}, {}},
        {"boot folder: one warning, the /boot volume taken out",
         {"/", "/boot"}, "/boot/(*)", {"/"}, {}, {"3 2033", "3 2007"}},
        {"boot folder warning once per job, not for a file in it", {"/"}, "/boot/x:/boot:/boot/(*)", {"/"},
         {"/ -> /boot/x", "/ -> /boot", "/ -> /boot/(*)"}, {"3 2033"}},
        {"a '*' directory part reaches the volumes it names",
         {"/", "/home", "/home/alice", "/homework"},
         "/home/*/(*.tmp)",
         {"/", "/home", "/home/alice", "/homework"},
         {"/home -> /home/*/(*.tmp)", "/home/alice -> /home/*/(*.tmp)"},
         {}},
        {"a '*' closing a directory name", {"/", "/data", "/database", "/srv"}, "/data*/(core)",
         {"/", "/data", "/database", "/srv"}, {"/ -> /data*/(core)", "/data -> /data*/(core)",
                                                "/database -> /data*/(core)"}, {}},
        {"slashes normalised after the check", {"/", "/data"}, "/data//logs/(x)/", {"/", "/data"},
         {"/data -> /data/logs/(x)"}, {}},
        {"items trimmed, runs of ':' one separator, blanks one invalid item",
         {"/"}, " /a ::  : /b", {"/"}, {"/ -> /a", "/ -> /b"}, {"1 2031"}},
        {"invalid items are refused, each once",
         {"/"},
         "home/x:/data/(a/b):/a*b/(x):/home/../../etc/x:/a/./b:/x/..",
         {"/"},
         {},
         {"1 2031", "1 2031", "1 2031", "1 2031", "1 2031", "1 2031"}},
        {"valid shapes", {"/"}, "/a/*/(x):/data/(x.log|y.log):/a/(b(c)", {"/"},
         {"/ -> /a/*/(x)", "/ -> /data/(x.log|y.log)", "/ -> /a/(b(c)"}, {}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> remaining, recorded;
        RunList(c, remaining, recorded);
        EXPECT_EQ(c.remaining, remaining);
        EXPECT_EQ(c.recorded, recorded);
        EXPECT_EQ(c.activity, ActivityCodes());
    }
    excludeFilesMap.clear();
}

TEST(ExcludeFilesList, MatcherFollowsItsRules) {
    struct Pair {
        const char* text;
        const char* pattern;
        int match;
    };
    const std::vector<Pair> pairs = {
        {"/data", "/data/*", 1},    {"/data2", "/data/*", 0},  {"/data/x/y", "/data/*", 1},
        {"/boot", "/boot/*/*", 1},  {"/x", "/?", 1},           {"/", "/?", 0},
        {"/a/b", "/a?b", 1},        {"/a", "/a/", 1},          {"/a", "/ab", 0},
        {"", "", 1},                {"", "*", 1},              {"x", "", 0},
        {"/A", "/a", 0},            {"a[b]", "a[b]", 1},       {"ab", "a[b]", 0},
        {"a\\b", "a\\b", 1},        {"/home/alice", "/home/*/*.tmp/*", 0},
    };
    for (const Pair& p : pairs) EXPECT_EQ(p.match, wildcard_match_files(p.text, p.pattern)) << p.text << " ~ " << p.pattern;
}

TEST(ExcludeFilesList, MatcherStaysFastOnManyStars) {
    const std::string text(200, 'a');
    const std::string pattern = std::string(60, '*') + "b";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, wildcard_match_files(text.c_str(), pattern.c_str()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(ExcludeFilesList, OwnerIsTheLongestMountPointAtPathBoundaries) {
    const std::list<_MountedDevices> devs = {Volume("/"), Volume("/home"), Volume("/home/alice"), Volume("/var")};
    EXPECT_EQ("/home/alice", get_max_mntpt_path(devs, "/home/alice/x/*"));
    EXPECT_EQ("/home", get_max_mntpt_path(devs, "/home/alicex/*"));
    EXPECT_EQ("/home", get_max_mntpt_path(devs, "/home"));
    EXPECT_EQ("/", get_max_mntpt_path(devs, "/variable/*"));
    EXPECT_EQ("", get_max_mntpt_path({Volume("/data")}, "/database/x"));
}

// The volume a nested mount point lies in directly, for putting mount-point
// directories back inside a snapshot.
TEST(ExcludeFilesList, EnclosingMountPointAtPathBoundaries) {
    const std::list<_MountedDevices> devs = {Volume("/"), Volume("/home"), Volume("/data"), Volume("/home/alice")};
    EXPECT_EQ("/", get_match_mnt(devs, "/home")) << "never the path itself";
    EXPECT_EQ("/home", get_match_mnt(devs, "/home/x"));
    EXPECT_EQ("/home/alice", get_match_mnt(devs, "/home/alice/x/y"));
    EXPECT_EQ("/home", get_match_mnt(devs, "/home/alice"));
    EXPECT_EQ("/", get_match_mnt(devs, "/database/x"));
    EXPECT_EQ("/", get_match_mnt(devs, "/homework"));
    EXPECT_EQ("", get_match_mnt(devs, "/"));
    EXPECT_EQ("", get_match_mnt({Volume("/data")}, "/database/x"));
}

}  // namespace

}  // namespace test_exclude_lists
