// End to end, a device mounted at several mount points (a second mount, a
// bind mount of one of its directories): the job backs it up once, and the
// files excluded under every one of its mount points are missing from the
// recovery point, while the volume keeps them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "chainchecks.h"
#include "trovtest.h"
#include "wholejob.h"

namespace test_e2e_mountpoints {

using trovtest::BackupvolSandbox;
using trovtest::Quote;

namespace {

// Mounts made for one test, unmounted in reverse order when it ends.
class ExtraMounts {
public:
    void Add(const std::string& command, const std::string& target) {
        ASSERT_EQ(0, trovtest::Sh("mkdir -p " + Quote(target) + " && " + command + " " + Quote(target)));
        targets_.push_back(target);
    }
    ~ExtraMounts() {
        for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) trovtest::Sh("umount " + Quote(*it));
    }

private:
    std::vector<std::string> targets_;
};

struct Row {
    const char* name;
    // The excluded items, each under one of the mount points; %a stands for
    // the second mount, %b for the bind mount, %v for the volume's own.
    std::vector<std::string> items;
    std::vector<std::string> gone;  // files ("./path" below the volume's root) not in the backup
};

std::string Expand(std::string text, const std::map<char, std::string>& places) {
    for (size_t at; (at = text.find('%')) != std::string::npos;) text.replace(at, 2, places.at(text[at + 1]));
    return text;
}

}  // namespace

TEST(E2eExclusion, ItemsUnderEveryMountPointOfADeviceAreExcluded) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root, namespaces and loop devices";
    const Row rows[] = {
        {"a path and names under the second mount",
         {"%a/second/secret.bin", "%a/(*.tmp)"},
         {"./second/secret.bin", "./first/x.tmp", "./second/y.tmp", "./sub/inner/w.tmp"}},
        {"a path under the bind mount of a directory names that directory's file",
         {"%b/inner/z.bin"},
         {"./sub/inner/z.bin"}},
        {"names under the bind mount stay inside its directory",
         {"%b/(*.tmp)"},
         {"./sub/inner/w.tmp"}},
        {"items under all three at once",
         {"%v/first/x.tmp", "%a/second/y.tmp", "%b/inner/z.bin"},
         {"./first/x.tmp", "./second/y.tmp", "./sub/inner/z.bin"}},
    };
    trovtest::RunBackupvolSandbox([&](BackupvolSandbox& box) {
        e2e::WholeJob job(box);
        e2e::TestVolume vol(job, "vol", e2e::kExt4Row, 48);
        for (const char* path : {"keep/a.bin", "first/x.tmp", "second/y.tmp", "second/secret.bin", "sub/inner/z.bin",
                                 "sub/inner/w.tmp", "sub/inner/keep.bin", "sub/z.bin"}) {
            vol.WriteFile(path, 50000, static_cast<unsigned>(std::string(path).size()));
        }
        vol.Settle();
        const std::map<std::string, std::string> onVolume = vol.Manifest();
        const std::map<char, std::string> places = {
            {'v', vol.mountPoint()}, {'a', job.Dir() + "/mnt/again"}, {'b', job.Dir() + "/mnt/bound"}};
        ExtraMounts extra;
        extra.Add("mount " + Quote(vol.device()), places.at('a'));
        extra.Add("mount --bind " + Quote(vol.mountPoint() + "/sub"), places.at('b'));

        int n = 0;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            std::string items;
            for (const std::string& item : row.items) items += (items.empty() ? "" : ":") + Expand(item, places);
            const e2e::JobOutcome out =
                job.Run(JOBTYPE_BACKUP_FULL, {&vol},
                        {{"includevolumes", places.at('v') + ":" + places.at('a') + ":" + places.at('b')},
                         {"excludefiles", items}});
            ASSERT_EQ(0, out.status) << e2e::Explain(out);
            EXPECT_TRUE(out.Errors().empty());
            for (const e2e::ActivityLine& line : out.activity) EXPECT_NE(2035, line.code) << line.text;
            std::map<std::string, std::string> expected = onVolume;
            for (const std::string& gone : row.gone) ASSERT_EQ(1u, expected.erase(gone)) << gone;
            const std::string point = job.RecoveryPoints().back();
            EXPECT_EQ("S" + std::string(9, '0') + std::to_string(++n), point);
            EXPECT_EQ(1u, job.Images(point).size()) << "the device is backed up once";
            e2e::ExpectRestored(job, vol, point, expected);
            EXPECT_EQ(onVolume, vol.Manifest()) << "the volume lost files";
        }
        EXPECT_EQ("", job.WhatIsLeft());
    });
}

}  // namespace test_e2e_mountpoints
