// Full, incremental, verify and changed-options backups of an ext4 volume and
// a two-device btrfs raid1 volume, one job after the other through the test
// driver: every recovery point restores through trovimage and through
// qemu-img's own reading of the chain, passes qemu-img check and the file
// system's checker, and holds the files as they were at the take; the
// merged traces of the user's scripts, the driver emulation and the engine
// show each job's steps in order, and every snapshot released once after
// the last volume with the job's result and the member's session GUID,
// which the next job's driver answers as the parent session UUID.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "trovtest.h"
#include "volumejobs.h"

namespace test_volume_sequence {

using trovtest::Quote;
using trovtest::ReadFile;
using trovtest::RunBackupvolSandbox;
using trovtest::Sh;
using trovtest::ShOutput;
using trovtest::SplitLines;
using volumejobs::DevText;
using volumejobs::HexDigits;
using volumejobs::JobRun;
using volumejobs::TestVolume;
using volumejobs::TraceEvent;
using volumejobs::VolumeJobs;

namespace {

constexpr int kFull = 3, kIncr = 4, kVerify = 5;

// The emulation's request name and device of a trace event ("" when it is
// none of the emulation's).
std::string Request(const TraceEvent& e) {
    if (e.source != "emu") return "";
    const size_t from = e.text.find(' ') + 1;
    return e.text.substr(from, e.text.find(' ', from) - from);
}
bool OnDev(const TraceEvent& e, const std::string& dev) { return e.text.find(" dev=" + dev + " ") != std::string::npos; }
bool Answered0(const TraceEvent& e) { return e.text.size() >= 5 && e.text.compare(e.text.size() - 5, 5, " => 0") == 0; }
std::string Field(const std::string& text, const std::string& key) {
    const size_t at = text.find(" " + key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return text.substr(from, text.find(' ', from) - from);
}
bool Engine(const TraceEvent& e, const std::string& call) {
    return e.source == "engine" && e.text.compare(0, call.size() + 1, call + " ") == 0;
}

using Pred = std::function<bool(const TraceEvent&)>;
long First(const std::vector<TraceEvent>& t, const Pred& p, long from = 0) {
    for (long i = std::max(from, 0L); i < static_cast<long>(t.size()); ++i)
        if (p(t[i])) return i;
    return -1;
}
long Last(const std::vector<TraceEvent>& t, const Pred& p) {
    for (long i = static_cast<long>(t.size()) - 1; i >= 0; --i)
        if (p(t[i])) return i;
    return -1;
}
std::string Dump(const std::vector<TraceEvent>& t) {
    std::string text;
    for (const TraceEvent& e : t) text += e.source + ": " + e.text + "\n";
    return text;
}

// The members of the job's volumes in their order, and what each job must
// show of them.
struct Member {
    std::string dev;  // MAJ:MIN
    bool multi;       // taken without driver freeze
};

// Checks the order of one job: pre-snapshot scripts, the takes, the
// post-snapshot scripts, the pushes, the changed bitmap (incremental), then
// per member its image (creation, index, writes, close); the recovery point
// saved; then the releases, once per member in member order, with result 0.
// uuids: the release UUID per member device.
void CheckJobOrder(const std::vector<TraceEvent>& t, const std::vector<std::vector<Member>>& volumes, bool incremental,
                   std::map<std::string, std::string>& uuids) {
    uuids.clear();
    long at = 0;
    for (const auto& members : volumes) {
        const long pre = First(t, [](const TraceEvent& e) { return e.source == "script" && e.text.find("pre-snapshot") != std::string::npos; }, at);
        ASSERT_LE(0, pre) << Dump(t);
        long lastTake = pre;
        for (const Member& m : members) {
            const std::string name = m.multi ? "TAKE_SNAPSHOT_NOFREEZE" : "TAKE_SNAPSHOT";
            const long take = First(t, [&](const TraceEvent& e) { return Request(e) == name && OnDev(e, m.dev); }, pre);
            EXPECT_LT(lastTake, take) << m.dev << "\n" << Dump(t);
            EXPECT_TRUE(take >= 0 && Answered0(t[take])) << Dump(t);
            lastTake = take;
        }
        const long post = First(t, [](const TraceEvent& e) { return e.source == "script" && e.text.find("post-snapshot") != std::string::npos; }, lastTake);
        ASSERT_LT(lastTake, post) << Dump(t);
        long image = post;
        for (const Member& m : members) {
            const long push = Last(t, [&](const TraceEvent& e) { return Request(e) == "SET_EXPBITMAP" && OnDev(e, m.dev); });
            const long firstPush = First(t, [&](const TraceEvent& e) { return Request(e) == "SET_EXPBITMAP" && OnDev(e, m.dev); }, at);
            EXPECT_LT(post, firstPush) << m.dev << "\n" << Dump(t);
            if (incremental) {
                const long changed = First(t, [&](const TraceEvent& e) { return Request(e) == "GET_INCRBITMAP" && OnDev(e, m.dev); }, post);
                EXPECT_LT(push, changed) << Dump(t);
                EXPECT_TRUE(changed >= 0 && Answered0(t[changed])) << Dump(t);
                EXPECT_LT(changed, First(t, [](const TraceEvent& e) { return Engine(e, "ZELCreateVolumeImage"); }, image));
            }
            const long create = First(t, [](const TraceEvent& e) { return Engine(e, "ZELCreateVolumeImage"); }, image);
            EXPECT_LT(push, create) << Dump(t);
            const long index = First(t, [](const TraceEvent& e) { return Engine(e, "ZELSaveImageIndex"); }, create);
            const long write = First(t, [](const TraceEvent& e) { return e.source == "engine" && e.text.compare(0, 8, "  write ") == 0; }, index);
            const long close = First(t, [](const TraceEvent& e) { return Engine(e, "ZELCloseVolumeImage"); }, index);
            EXPECT_TRUE(create >= 0 && create < index && index < close) << Dump(t);
            if (write >= 0) {
                EXPECT_LT(write, close) << Dump(t);
            }
            image = close;
        }
        at = image;
    }
    const long saved = First(t, [](const TraceEvent& e) { return Engine(e, "ZELCloseRecoveryPoint"); }, at);
    EXPECT_LT(at, saved) << Dump(t);
    // The releases: after everything else, in member order, once each.
    long release = saved;
    for (const auto& members : volumes) {
        for (const Member& m : members) {
            const long r = First(t, [&](const TraceEvent& e) { return Request(e) == "RELEASE_SNAPSHOT" && OnDev(e, m.dev); }, 0);
            EXPECT_LT(release, r) << m.dev << "\n" << Dump(t);
            if (r < 0) continue;
            EXPECT_EQ("0", Field(t[r].text, "result"));
            EXPECT_TRUE(Answered0(t[r])) << t[r].text;
            EXPECT_EQ(r, Last(t, [&](const TraceEvent& e) { return Request(e) == "RELEASE_SNAPSHOT" && OnDev(e, m.dev); }));
            uuids[m.dev] = Field(t[r].text, "uuid");
            release = r;
        }
    }
}

// The parent session UUID each member's driver answered in a job.
std::map<std::string, std::string> VerifyUuids(const std::vector<TraceEvent>& t) {
    std::map<std::string, std::string> uuids;
    for (const TraceEvent& e : t) {
        if (Request(e) != "GET_VERIFYINFO" || !Answered0(e)) continue;
        uuids[Field(e.text, "dev")] = Field(e.text, "uuid");
    }
    return uuids;
}

// key=value lines of a file.
std::map<std::string, std::string> KeyValues(const std::string& file) {
    std::map<std::string, std::string> values;
    for (const std::string& line : SplitLines(ReadFile(file))) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// The disk-image UUID of each member as the file systems name it: the
// ext4 UUID, and each btrfs member's device UUID.
std::string Ext4Uuid(const std::string& dev) { return HexDigits(ShOutput("blkid -s UUID -o value " + Quote(dev))); }
std::string BtrfsDevUuid(const std::string& dev) {
    for (const std::string& line : SplitLines(ShOutput("btrfs inspect-internal dump-super " + Quote(dev)))) {
        if (line.rfind("dev_item.uuid", 0) == 0) return HexDigits(line.substr(line.find_last_of(" \t") + 1));
    }
    return "";
}

// What one recovery point holds, by disk-image UUID: its image file and its
// .image record.
struct PointImage {
    std::string file;
    std::map<std::string, std::string> info;
};
std::map<std::string, PointImage> PointImages(VolumeJobs& jobs, const std::string& point) {
    std::map<std::string, PointImage> images;
    for (const std::string& file : jobs.Images(point)) {
        const std::string base = jobs.NodeDir() + "/" + point + "/" + file.substr(0, file.size() - 6);
        PointImage image{file, KeyValues(base + ".image")};
        images[image.info["volumeId"]] = image;
    }
    return images;
}

struct Taken {
    std::string point;
    std::map<std::string, std::string> dataFiles, poolFiles;
};

TEST(VolumeSequence, FullIncrementalVerifyAndChangedOptionsRestore) {
    RunBackupvolSandbox([](trovtest::BackupvolSandbox& box) {
        VolumeJobs jobs(box);
        TestVolume data("data", "ext4", 128);
        TestVolume pool("pool", "btrfs-raid1", 256);
        const std::string dataDev = DevText(data.devices()[0]);
        const std::vector<std::string> poolPaths = pool.devices();
        std::vector<Member> poolMembers;
        for (const std::string& p : poolPaths) poolMembers.push_back({DevText(p), true});
        const std::vector<std::vector<Member>> members = {{{dataDev, false}}, poolMembers};
        const std::string dataId = Ext4Uuid(data.devices()[0]);
        std::map<std::string, std::string> poolIds;  // disk UUID -> member path
        for (const std::string& p : poolPaths) poolIds[BtrfsDevUuid(p)] = p;

        for (unsigned i = 0; i < 6; ++i) {
            data.WriteData("dir" + std::to_string(i % 2) + "/file" + std::to_string(i), 300000 + i * 70001, i);
            pool.WriteData("p/file" + std::to_string(i), 500000 + i * 3001, 100 + i);
        }
        jobs.UserScript("pre1");
        jobs.UserScript("post1");
        const std::map<std::string, std::string> scripts = {{"presnapshotscripts", "pre1"},
                                                            {"postsnapshotscripts", "post1"}};
        std::vector<Taken> taken;
        std::map<std::string, std::string> lastRelease;

        struct Step {
            const char* what;
            std::map<std::string, std::string> keys;
            int jobType;
            int volumeType;
            std::function<void()> change;
        };
        const std::vector<Step> steps = {
            {"full", {}, kFull, kFull, [] {}},
            {"incremental", {}, kIncr, kIncr,
             [&] {
                 data.WriteData("dir0/file0", 400000, 50);  // rewritten
                 data.WriteData("dir1/new", 123457, 51);
                 data.Remove("dir1/file1");
                 pool.WriteData("p/file2", 700000, 52);
                 pool.Remove("p/file3");
             }},
            {"verify", {{"jobtype", "5"}}, kVerify, kVerify,
             [&] {
                 data.WriteData("dir0/late", 99999, 53);
                 pool.WriteData("p/late", 88888, 54);
             }},
            {"compression changed", {{"compression", "1"}}, kFull, kFull,
             [&] { data.WriteData("dir1/compressible", 200000, 55); }},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            step.change();
            std::map<std::string, std::string> keys = scripts;
            for (const auto& [k, v] : step.keys) keys[k] = v;
            jobs.Script({&data, &pool}, keys);
            jobs.ClearTraces();
            const Taken before{"", data.Files(), pool.Files()};
            const JobRun run = jobs.Run();
            ASSERT_EQ(0, run.status) << run.out << run.err << box.DebugLog();
            EXPECT_EQ(step.jobType, run.jobType);
            EXPECT_EQ(step.volumeType, run.type(data.mountPoint()));
            EXPECT_EQ(step.volumeType, run.type(pool.mountPoint()));
            EXPECT_EQ(0, run.release);
            EXPECT_EQ(0, jobs.HeldSnapshots());

            const std::vector<TraceEvent> trace = jobs.Trace();
            // The base each member's driver answered is what the last job
            // released it with.
            const std::map<std::string, std::string> asked = VerifyUuids(trace);
            for (const auto& [dev, uuid] : lastRelease) {
                if (step.volumeType == kIncr) {
                    EXPECT_EQ(uuid, asked.count(dev) ? asked.at(dev) : "") << dev;
                }
            }
            CheckJobOrder(trace, members, step.volumeType == kIncr, lastRelease);
            // Three members released once each, after their volumes.
            const std::vector<std::string> points = jobs.RecoveryPoints();
            ASSERT_EQ(taken.size() + 1, points.size());
            const std::string point = points.back();
            // Each image carries the GUID its member was released with.
            const std::map<std::string, PointImage> images = PointImages(jobs, point);
            ASSERT_EQ(3u, images.size());
            ASSERT_TRUE(images.count(dataId)) << dataId;
            EXPECT_EQ(lastRelease[dataDev], images.at(dataId).info.at("session"));
            EXPECT_EQ(step.volumeType == kFull ? "1" : "0", images.at(dataId).info.at("full"));
            for (const auto& [id, path] : poolIds) {
                ASSERT_TRUE(images.count(id)) << id;
                EXPECT_EQ(lastRelease[DevText(path)], images.at(id).info.at("session"));
            }
            taken.push_back({point, before.dataFiles, before.poolFiles});
            // The pre/post scripts ran once each per volume, in their stages.
            EXPECT_EQ(4u, std::count_if(trace.begin(), trace.end(), [](const TraceEvent& e) { return e.source == "script"; }));
        }
        EXPECT_EQ(steps.size() * 4, box.Calls("trovbtrfsutil.sh").size())
            << "stop-balance: once per member take, once before the releases";

        // Every recovery point restores; ext4 is checked at once.
        const std::string out = "/tmp/trovbv/restored";
        Sh("mkdir -p " + out);
        for (const Taken& t : taken) {
            SCOPED_TRACE(t.point);
            const std::map<std::string, PointImage> images = PointImages(jobs, t.point);
            const std::string ext = out + "/" + t.point + ".data";
            jobs.Restore(t.point, images.at(dataId).file, ext);
            EXPECT_EQ("", volumejobs::CheckExt4(ext));
            EXPECT_EQ(t.dataFiles, volumejobs::Ext4Files(ext));
            int n = 0;
            for (const auto& [id, path] : poolIds) {
                jobs.Restore(t.point, images.at(id).file, out + "/" + t.point + ".pool." + std::to_string(n++));
            }
        }
        // btrfs: the restored members alone, with the source gone.
        pool.Detach();
        for (const Taken& t : taken) {
            SCOPED_TRACE(t.point);
            trovtest::LoopDevice a(out + "/" + t.point + ".pool.0"), b(out + "/" + t.point + ".pool.1");
            Sh("btrfs device scan " + Quote(a.path()) + " " + Quote(b.path()));
            const trovtest::ShResult check = trovtest::ShCapture(trovtest::kBtrfsCheck + Quote(a.path()));
            EXPECT_EQ(0, check.status) << check.output;
            const std::string mnt = out + "/mnt";
            Sh("mkdir -p " + mnt);
            ASSERT_EQ(0, Sh("mount -o ro " + Quote(a.path()) + " " + Quote(mnt)));
            EXPECT_EQ(t.poolFiles, TestVolume::FilesBelow(mnt));
            Sh("umount " + Quote(mnt));
            Sh("btrfs device scan --forget " + Quote(a.path()) + " " + Quote(b.path()));
        }
    });
}

}  // namespace

}  // namespace test_volume_sequence
