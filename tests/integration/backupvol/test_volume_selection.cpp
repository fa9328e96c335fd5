// The volume selection and the exclude-files lists of the backup program,
// run by volselect_call over mount tables of the test's own: in a mount
// namespace with a private /tmp (the volume lock files) and an overlay over
// /etc that holds the table (/etc/mtab) and the cloud agent's configuration.
// The table names real loop devices through alias nodes in /tmp/vs/dev.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../mount/loopvolume.h"
#include "trovbackupvol.h"
#include "volselect.h"
#include "trovcpp/unique_fd.h"
#include "trovtest.h"

namespace test_volume_selection {

namespace {

using trovtest::Sh;

const std::string kBase = "/tmp/vs";
const std::string kDevDir = kBase + "/dev";
const std::string kWork = kBase + "/work";
const std::string kJob = kBase + "/job.js";
const std::string kRealMount = kBase + "/mnt/e";
// A device name with shell characters and a blank: a shell would run the
// touch commands.
const std::string kShellName = "x$(touch canary1)`touch canary2`;touch canary3;'q\" z";

std::string Alias(const std::string& key) { return kDevDir + "/" + key; }

// One mount-table line: alias key, mount point, type.
struct Mount {
    std::string key, mountPoint, type = "ext4";
};

struct Row {
    const char* name;
    std::vector<Mount> mtab;
    std::map<std::string, std::string> keys;  // job-script keys besides the basic ones
    std::string waagent;                      // "" = no /etc/waagent.conf
    std::vector<std::string> heldLocks;       // aliases whose volume lock a restore holds
    std::vector<std::string> output;          // volselect_call's lines
    std::vector<std::string> activity;        // the activity log's lines
    std::string jobExcludeVolumes = "-";      // the job script's excludevolumes value afterwards ("-": not checked)
};

// Activity lines.
std::string Warn(int code, const std::string& text) { return "3 " + std::to_string(code) + " " + text; }
std::string Excluded(const std::string& mp, int type = 1) {
    return std::to_string(type) + " 12014 The volume mounted at " + mp + " is excluded from the backup.";
}
const std::string kBmrRoot = Warn(2006, "The root volume is excluded, so this backup cannot be used for a bare-metal recovery.");
const std::string kBmrBoot = Warn(2007, "The /boot volume is excluded, so this backup cannot be used for a bare-metal recovery.");
std::string Unreadable(const std::string& mp) {
    return Warn(2038, "The device of the volume mounted at " + mp + " cannot be read; the volume is not backed up.");
}
std::string Restoring(const std::string& mp) {
    return Warn(2034, "The volume mounted at " + mp + " is in use by another backup or restore; it is not backed up.");
}
std::string SessionVolume(const std::string& mp, const std::string& location) {
    return Warn(2016, "The volume mounted at " + mp + " holds the backup destination " + location +
                          "; it is not backed up.");
}
std::string RaidRefused(const std::string& mp) {
    return Warn(2036, "The btrfs volume mounted at " + mp +
                          " uses a RAID profile that is not supported, or its profile cannot be read; it is not backed up.");
}
std::string NotMounted(const std::string& item) {
    return Warn(2049, item + " is named in the list of volumes to back up, but no volume that can be backed up is "
                             "mounted there; it is skipped.");
}
std::string SubVolume(const std::string& mp) {
    return Warn(2042, mp + " is a btrfs sub-volume; it is backed up with its whole btrfs volume and cannot be excluded alone.");
}

// Output lines of volselect_call.
std::string Vol(const std::string& key, const std::string& mp, const std::string& type = "ext4") {
    return "volume: " + Alias(key) + " " + mp + " " + type + " locked";
}
std::string All(const std::string& key, const std::string& mp, const std::string& type = "ext4") {
    return "all: " + Alias(key) + " " + mp + " " + type;
}
std::string Flags(int bootExist, int root, int boot) {
    return "flags: boot_exist=" + std::to_string(bootExist) + " root=" + std::to_string(root) +
           " boot=" + std::to_string(boot);
}
std::string MtabField(const std::string& text) {
    std::string out;
    for (char c : text) out += c == ' ' ? std::string("\\040") : std::string(1, c);
    return out;
}

// The volume lock file of an alias.
std::string LockFile(const std::string& key) {
    struct stat st;
    if (stat(Alias(key).c_str(), &st) != 0) return "";
    return "/tmp/." + std::to_string((long long)st.st_rdev);
}

// A block major no driver has registered: its nodes cannot be opened.
int UnusedBlockMajor() {
    const std::string devices = trovtest::ReadFile("/proc/devices");
    const std::string block = devices.substr(devices.find("Block devices:"));
    for (int major = 240; major < 255; ++major) {
        if (block.find("\n" + std::to_string(major) + " ") == std::string::npos &&
            block.find(" " + std::to_string(major) + " ") == std::string::npos) {
            return major;
        }
    }
    return 240;
}

// A directory of the root file system, for a local session location on
// the volume mounted at "/".
std::string DirectoryOnRootFs() {
    struct stat root;
    stat("/", &root);
    for (const char* dir : {"/root", "/opt", "/srv", "/usr", "/var", "/home"}) {
        struct stat st;
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == root.st_dev) return dir;
    }
    return "/";
}

std::vector<std::string> Lines(const std::string& text) { return trovtest::SplitLines(text); }

// The value of the job script's excludevolumes line ("" when none).
std::string JobExcludeVolumes() {
    for (const std::string& line : Lines(trovtest::ReadFile(kJob))) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        if (key != "excludevolumes") continue;
        std::string value = line.substr(eq + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
    }
    return "";
}

void WriteJob(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> keys = {{"sessionlocation", "server:/export"}, {"targethost", "node1"}};
    for (const auto& [k, v] : extra) keys[k] = v;
    std::string text;
    for (const auto& [k, v] : keys) text += k + " = " + v + "\n";
    trovtest::WriteFile(kJob, text, 0600);
}

// Runs volselect_call over the row's table; its output lines.
std::vector<std::string> RunTool() {
    unlink((kWork + "/logs/linuxtrovactivity.log").c_str());
    const std::string tool = trovtest::BuildDir() + "/tests/volselect_call";
    const std::string messages = trovtest::SourceDir() + "/cmdline/trovbackupvol/nls/C/linuxtrov.po";
    return Lines(trovtest::ShOutput("cd " + kWork + " && TARGET_WORK_DIR=" + kWork + " ZEL_LOG_BASE_DIR=" + kWork +
                                    " '" + tool + "' '" + messages + "' --jobscript " + kJob));
}

void CheckRow(const Row& row, bool writeJob = true) {
    SCOPED_TRACE(row.name);
    std::string mtab;
    for (const Mount& m : row.mtab) {
        mtab += MtabField(Alias(m.key)) + " " + MtabField(m.mountPoint) + " " + m.type + " rw,relatime 0 0\n";
    }
    trovtest::WriteFile("/etc/mtab", mtab);
    if (row.waagent.empty()) {
        unlink("/etc/waagent.conf");
    } else {
        trovtest::WriteFile("/etc/waagent.conf", row.waagent);
    }
    if (writeJob) WriteJob(row.keys);
    std::vector<trov::UniqueFd> held;
    for (const std::string& key : row.heldLocks) {
        trov::UniqueFd fd(open(LockFile(key).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        ASSERT_TRUE(fd && fcntl(fd.get(), F_SETLK, &lock) == 0) << key;
        held.push_back(std::move(fd));
    }
    EXPECT_EQ(row.output, RunTool());
    const std::string log = kWork + "/logs/linuxtrovactivity.log";
    EXPECT_EQ(row.activity, trovtest::Exists(log) ? Lines(trovtest::ReadFile(log)) : std::vector<std::string>{});
    if (row.jobExcludeVolumes != "-") {
        EXPECT_EQ(row.jobExcludeVolumes, JobExcludeVolumes());
    }
}

// Namespace set-up: private /tmp, /etc under an overlay whose mtab is a
// plain file, alias nodes for the loop devices.
bool SetUpNamespace(const std::vector<std::unique_ptr<LoopVolume>>& loops) {
    try {
        trovtest::MountTmpfsKeepingTrees("/tmp", "mode=1777");
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return false;
    }
    // The volume locks' shared guard lies below /var/run.
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
    if (Sh("mkdir -p /tmp/etcov/upper /tmp/etcov/work " + kDevDir + " " + kWork + "/logs " + kRealMount) != 0) {
        return false;
    }
    if (mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/tmp/etcov/upper,workdir=/tmp/etcov/work") != 0) {
        fprintf(stderr, "overlay over /etc: %s\n", strerror(errno));
        return false;
    }
    unlink("/etc/mtab");
    const char* keys = "abcdef";
    for (size_t i = 0; i < loops.size(); ++i) {
        const std::string alias = Alias(std::string(1, keys[i]));
        if (mknod(alias.c_str(), S_IFBLK | 0600, loops[i]->rdev()) != 0) return false;
    }
    if (mknod(Alias("missing").c_str(), S_IFBLK | 0600, makedev(UnusedBlockMajor(), 0)) != 0) return false;
    if (mknod(Alias(kShellName).c_str(), S_IFBLK | 0600, loops[3]->rdev()) != 0) return false;
    return mount(loops[4]->device().c_str(), kRealMount.c_str(), "ext4", 0, nullptr) == 0 &&
           mkdir((kRealMount + "/backup").c_str(), 0755) == 0;
}

class VolumeSelection : public ::testing::Test {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
        for (int i = 0; i < 5; ++i) {
            loops_.push_back(std::make_unique<LoopVolume>(dir_ / ("v" + std::to_string(i)), "ext4", 8));
            ASSERT_TRUE(loops_.back()->ok());
        }
        // f: a single-device btrfs volume (its RAID check reads it).
        loops_.push_back(std::make_unique<LoopVolume>(dir_ / "v5", "ext2", 128));
        ASSERT_TRUE(loops_.back()->ok());
        ASSERT_EQ(0, Sh("mkfs.btrfs -q -f " + loops_.back()->device() + " >/dev/null 2>&1"));
    }

    // Runs body inside the namespace; fails the test when the namespace
    // cannot be set up or a check inside failed.
    void InNamespace(const std::function<void()>& body) {
        const int rc = trovtest::RunInNamespaces(CLONE_NEWNS, [&]() -> int {
            if (!SetUpNamespace(loops_)) return 90;
            body();
            fflush(nullptr);
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(0, rc) << "the namespaced part failed (see above)";
    }

    trovtest::TempDir dir_;
    std::vector<std::unique_ptr<LoopVolume>> loops_;
};

TEST_F(VolumeSelection, MountTableRows) {
    InNamespace([] {
        const std::string rootDir = DirectoryOnRootFs();
        const std::vector<Row> rows = {
            {"a btrfs device mounted three times is one volume; only a listed later mount is reported",
             {{"f", "/", "btrfs"}, {"f", "/home", "btrfs"}, {"f", "/var", "btrfs"}, {"b", "/data"}},
             {{"excludevolumes", "/home"}},
             "",
             {},
             {"azure: 0", "excludevolumes: 1 /home", "select: 0", Vol("f", "/", "btrfs"), Vol("b", "/data"),
              All("f", "/", "btrfs"), All("b", "/data"), Flags(0, 1, 0)},
             {SubVolume("/home")}},
            {"/boot2 and /boot/grub count as boot volumes; only /boot itself stops a bare-metal recovery",
             {{"a", "/boot"}, {"b", "/boot2"}, {"c", "/boot/grub"}},
             {{"excludevolumes", "/boot:/boot2"}},
             "",
             {},
             {"azure: 0", "excludevolumes: 1 /boot:/boot2", "select: 0", Vol("c", "/boot/grub"), All("a", "/boot"),
              All("b", "/boot2"), All("c", "/boot/grub"), Flags(1, 0, 1)},
             {kBmrBoot, Excluded("/boot2")}},
            {"a blank after an element keeps a volume in; runs of ':' separate",
             {{"a", "/"}, {"b", "/home"}, {"c", "/data"}, {"d", "/srv"}},
             {{"excludevolumes", "/home :/data::/srv"}},
             "",
             {},
             {"azure: 0", "excludevolumes: 1 /home :/data::/srv", "select: 0", Vol("a", "/"), Vol("b", "/home"),
              All("a", "/"), All("b", "/home"), All("c", "/data"), All("d", "/srv"), Flags(0, 1, 0)},
             {Excluded("/data"), Excluded("/srv")}},
            {"an inclusion list keeps the others out; its element with a blank names no volume",
             {{"a", "/"}, {"b", "/home"}, {"c", "/data"}},
             {{"includevolumes", "/data ::/home"}},
             "",
             {},
             {"azure: 0", "excludevolumes: 0 ", "select: 0", Vol("b", "/home"), All("a", "/"), All("b", "/home"),
              All("c", "/data"), Flags(0, 0, 0)},
             {kBmrRoot, Excluded("/data"), NotMounted("/data ")}},
            {"included places where nothing is mounted are named once each, after the volumes' messages",
             {{"a", "/"}, {"b", "/data"}, {"missing", "/srv/gone"}},
             {{"includevolumes", "/mnt/nosuchvol:/data:/srv/gone:/mnt/nosuchvol:/mnt/other"}},
             "",
             {},
             {"azure: 0", "excludevolumes: 0 ", "select: 0", Vol("b", "/data"), All("a", "/"), All("b", "/data"),
              "all: " + Alias("missing") + " /srv/gone ext4", Flags(0, 0, 0)},
             {kBmrRoot, Unreadable("/srv/gone"), NotMounted("/mnt/nosuchvol"), NotMounted("/mnt/other")}},
            {"an enabled inclusion list without elements leaves nothing",
             {{"a", "/"}, {"b", "/data"}},
             {{"includevolumes", ":"}},
             "",
             {},
             {"azure: 0", "excludevolumes: 0 ", "select: -2", All("a", "/"), All("b", "/data"), Flags(0, 0, 0)},
             {kBmrRoot, Excluded("/data")}},
            {"a local session location on the root file system takes out the root volume",
             {{"a", "/"}, {"b", "/data"}},
             {{"sessionlocation", rootDir}},
             "",
             {},
             {"azure: 0", "excludevolumes: 0 ", "select: 0", Vol("b", "/data"), All("a", "/"), All("b", "/data"),
              Flags(0, 0, 0), "env: TROV_EXCLUDE_SOURCE_LOCAL=/"},
             {SessionVolume("/", rootDir), kBmrRoot}},
            {"a session location inside a mounted volume takes out that volume",
             {{"a", "/"}, {"e", kRealMount}},
             {{"sessionlocation", kRealMount + "/backup"}},
             "",
             {},
             {"azure: 0", "excludevolumes: 0 ", "select: 0", Vol("a", "/"), All("a", "/"), All("e", kRealMount),
              Flags(0, 1, 0), "env: TROV_EXCLUDE_SOURCE_LOCAL=" + kRealMount},
             {SessionVolume(kRealMount, kRealMount + "/backup")}},
            {"a location not yet made takes out nothing",
             {{"a", "/"}, {"e", kRealMount}},
             {{"sessionlocation", kRealMount + "/not/yet"}},
             "",
             {},
             {"azure: 0", "excludevolumes: 0 ", "select: 0", Vol("a", "/"), Vol("e", kRealMount), All("a", "/"),
              All("e", kRealMount), Flags(0, 1, 0)},
             {}},
            {"a CIFS location takes out nothing",
             {{"a", "/"}},
             {{"sessionlocation", "//server/share"}},
             "",
             {},
             {"azure: 0", "excludevolumes: 0 ", "select: 0", Vol("a", "/"), All("a", "/"), Flags(0, 1, 0)},
             {}},
            {"unreadable device and a device name with shell characters",
             {{"missing", "/srv/gone"}, {kShellName, "/srv/odd"}},
             {},
             "",
             {},
             {"azure: 0", "excludevolumes: 0 ", "select: 0", "volume: " + Alias(kShellName) + " /srv/odd ext4 locked",
              "all: " + Alias("missing") + " /srv/gone ext4", "all: " + Alias(kShellName) + " /srv/odd ext4",
              Flags(0, 0, 0)},
             {Unreadable("/srv/gone")}},
            {"volumes a restore holds are skipped, the others selected",
             {{"a", "/"}, {"b", "/boot"}, {"c", "/data"}, {"d", "/srv"}},
             {},
             "",
             {"a", "b", "c"},
             {"azure: 0", "excludevolumes: 0 ", "select: 0", Vol("d", "/srv"), All("a", "/"), All("b", "/boot"),
              All("c", "/data"), All("d", "/srv"), Flags(1, 0, 0)},
             {Restoring("/"), kBmrRoot, Restoring("/boot"), kBmrBoot, Restoring("/data"), Excluded("/data", 3)}},
            {"the job's exclude-files list: a volume taken out whole, items per volume, an invalid item",
             {{"a", "/"}, {"b", "/data"}, {"c", "/srv"}, {"d", "/home"}},
             {{"excludefiles", "/srv : /data/(*.tmp|core):home/x:/home2/f:/boot/(*)"}},
             "",
             {},
             {"azure: 0", "excludevolumes: 0 ", "select: 0", "exclude-files: 0", Vol("a", "/"), Vol("b", "/data"),
              Vol("d", "/home"), All("a", "/"), All("b", "/data"), All("c", "/srv"), All("d", "/home"),
              Flags(0, 1, 0), "exclude: / -> /home2/f", "exclude: / -> /boot/(*)",
              "exclude: /data -> /data/(*.tmp|core)"},
             {Excluded("/srv", 3), "1 2031 The excluded-files item home/x is invalid and ignored.",
              Warn(2033, "Files under /boot are excluded, so this backup cannot be used for a bare-metal recovery.")}},
            {"every volume held: nothing to back up",
             {{"a", "/data"}},
             {},
             "",
             {"a"},
             {"azure: 0", "excludevolumes: 0 ", "select: -2", All("a", "/data"), Flags(0, 0, 0)},
             {Restoring("/data"), Excluded("/data", 3)}},
        };
        for (const Row& row : rows) CheckRow(row);
        EXPECT_FALSE(trovtest::Exists(kWork + "/canary1") || trovtest::Exists(kWork + "/canary2") ||
                     trovtest::Exists(kWork + "/canary3"))
            << "a device name ran as a command";
    });
}

TEST_F(VolumeSelection, AFailingVolumeLockStopsTheSelectionWithTheEarlierVolumesLocked) {
    InNamespace([] {
        // An immutable directory where the lock file of c belongs can be
        // neither locked nor set aside.
        ASSERT_EQ(0, mkdir(LockFile("c").c_str(), 0700));
        if (Sh("chattr +i " + LockFile("c") + " 2>/dev/null") != 0) GTEST_SKIP() << "no immutable flag on tmpfs here";
        const Row row = {"lock failure",
                         {{"a", "/"}, {"b", "/data"}, {"c", "/srv"}, {"d", "/home"}},
                         {},
                         "",
                         {},
                         {"azure: 0", "excludevolumes: 0 ", "select: -1", Vol("a", "/"), Vol("b", "/data"),
                          All("a", "/"), All("b", "/data"), All("c", "/srv"), Flags(0, 0, 0)},
                         {}};
        CheckRow(row);
        Sh("chattr -i " + LockFile("c"));
    });
}

TEST_F(VolumeSelection, CloudResourceDisk) {
    InNamespace([] {
        const std::string disk = "# comment\nResourceDisk.Format=y\nResourceDisk.MountPoint=/mnt/resource\n";
        const std::vector<Mount> mtab = {{"a", "/"}, {"b", "/mnt/resource"}};
        const std::vector<std::string> selected = {"select: 0", Vol("a", "/"), All("a", "/"),
                                                   All("b", "/mnt/resource"), Flags(0, 1, 0)};
        auto out = [&](const std::string& first, const std::string& list) {
            std::vector<std::string> lines = {first, "excludevolumes: " + list};
            lines.insert(lines.end(), selected.begin(), selected.end());
            return lines;
        };
        const Row appended = {"appended to the exclusion list and written to the job script",
                              mtab, {{"excludevolumes", "/data"}}, disk, {},
                              out("azure: 0", "1 /data:/mnt/resource"), {Excluded("/mnt/resource")},
                              "/data:/mnt/resource"};
        CheckRow(appended);
        Row again = appended;
        again.name = "a second run with that job script leaves the list as it is";
        CheckRow(again, false);

        CheckRow({"without an exclusion list the disk becomes the list", mtab, {}, disk, {},
                  out("azure: 0", "1 /mnt/resource"), {Excluded("/mnt/resource")}, "/mnt/resource"});

        const std::vector<std::string> untouched = {"azure: 0", "excludevolumes: 0 ", "select: 0", Vol("a", "/"),
                                                    Vol("b", "/mnt/resource"), All("a", "/"),
                                                    All("b", "/mnt/resource"), Flags(0, 1, 0)};
        CheckRow({"a commented first key line counts alone", mtab, {},
                  "#ResourceDisk.MountPoint=/mnt/resource\nResourceDisk.MountPoint=/mnt/resource\n", {}, untouched,
                  {}, ""});
        CheckRow({"no key line", mtab, {}, "Provisioning.Enabled=y\n", {}, untouched, {}, ""});
        CheckRow({"an inclusion list naming it (as a substring) keeps it", mtab,
                  {{"includevolumes", "/:/mnt/resource2"}}, disk, {},
                  {"azure: 0", "excludevolumes: 0 ", "select: 0", Vol("a", "/"), All("a", "/"),
                   All("b", "/mnt/resource"), Flags(0, 1, 0)},
                  {Excluded("/mnt/resource"), NotMounted("/mnt/resource2")}, ""});

        CheckRow({"a key line without '=' fails", mtab, {}, "ResourceDisk.MountPoint /mnt/resource\n", {},
                  {"azure: -1", "excludevolumes: 0 ", Flags(0, 0, 0)}, {}, ""});

        // A list near its limit can only come from the command line, whose
        // values the job-script reader would refuse: called in-process.
        trovtest::WriteFile("/etc/waagent.conf", disk);
        WriteJob({});
        st_param param{};
        const std::string full = "/" + std::string(40960 - 14, 'x');
        memcpy(param.session.exclude_volumes, full.c_str(), full.size() + 1);
        param.session.exclude_volumes_enable = 1;
        memcpy(param.config.jobscript_file, kJob.c_str(), kJob.size() + 1);
        EXPECT_EQ(-1, exclude_azure_temporary_volume(&param)) << "a list past 40,960 characters";
        EXPECT_EQ(full, param.session.exclude_volumes);
        EXPECT_EQ("", JobExcludeVolumes());
        param.session.exclude_volumes[full.size() - 1] = '\0';
        EXPECT_EQ(0, exclude_azure_temporary_volume(&param)) << "a list of exactly 40,960 characters";
        EXPECT_EQ(40960u, strlen(param.session.exclude_volumes));

        param = st_param{};
        EXPECT_EQ(-1, exclude_azure_temporary_volume(&param)) << "no job script to rewrite";
    });
}

TEST_F(VolumeSelection, BtrfsVolumesWithARefusedRaidProfileAreLeftOut) {
    // A three-device RAID5 volume; each member named by an alias of its own,
    // so that each entry counts as a volume of its own. Beside it a RAID1
    // pair whose second member's superblocks are gone: its profile cannot
    // be read.
    std::vector<std::unique_ptr<LoopVolume>> members;
    std::string devices;
    for (int i = 0; i < 5; ++i) {
        members.push_back(std::make_unique<LoopVolume>(dir_ / ("r" + std::to_string(i)), "ext2", 128));
        ASSERT_TRUE(members.back()->ok());
        if (i < 3) devices += " " + members.back()->device();
    }
    ASSERT_EQ(0, Sh("mkfs.btrfs -q -f -d raid5 -m raid5" + devices + " >/dev/null 2>&1"));
    ASSERT_EQ(0, Sh("mkfs.btrfs -q -f -d raid1 -m raid1 " + members[3]->device() + " " + members[4]->device() +
                    " >/dev/null 2>&1 && wipefs -q -a " + members[4]->device()));
    InNamespace([&] {
        for (int i = 0; i < 5; ++i) {
            const std::string alias = Alias("r" + std::to_string(i));
            ASSERT_EQ(0, mknod(alias.c_str(), S_IFBLK | 0600, members[i]->rdev()));
        }
        const Row row = {"RAID5 at /data, /srv and /boot",
                         {{"r0", "/data", "btrfs"}, {"r1", "/srv", "btrfs"}, {"a", "/"}, {"r2", "/boot", "btrfs"}},
                         {},
                         "",
                         {},
                         {"azure: 0", "excludevolumes: 0 ", "select: 0", Vol("a", "/"), All("r0", "/data", "btrfs"),
                          All("r1", "/srv", "btrfs"), All("a", "/"), All("r2", "/boot", "btrfs"), Flags(1, 1, 0),
                          "env: TROV_UNSUPPORTED_BTRFS_RAID=/data:/srv:/boot"},
                         {RaidRefused("/data"),
                          RaidRefused("/srv"),
                          RaidRefused("/boot")}};
        CheckRow(row);

        const Row unreadable = {"a RAID1 pair with a member gone at /mirror: its profile cannot be read",
                                {{"a", "/"}, {"r3", "/mirror", "btrfs"}},
                                {},
                                "",
                                {},
                                {"azure: 0", "excludevolumes: 0 ", "select: 0", Vol("a", "/"), All("a", "/"),
                                 All("r3", "/mirror", "btrfs"), Flags(0, 1, 0),
                                 "env: TROV_UNSUPPORTED_BTRFS_RAID=/mirror"},
                                {RaidRefused("/mirror")}};
        CheckRow(unreadable);
    });
}

}  // namespace

}  // namespace test_volume_selection
