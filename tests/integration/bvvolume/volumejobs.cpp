/*
 * Builds filesystems on loop devices for backup tests and runs the job program over them, reading
 * back what it reports. TestVolume owns sparse image files, their loop devices and one mount, and
 * its destructor unmounts and releases them. VolumeJobs mounts an overlay on /dev and installs the
 * job program and a stamp helper into the sandbox kit. Script writes the job script and Run starts
 * the program and parses its stdout into a JobRun. Fault files and environment values set before
 * Run steer the emulated driver and the engine, and Trace merges the trace files they write in
 * time order.
 */
#include "volumejobs.h"

#include <gtest/gtest.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "trovtest.h"

using trovtest::Quote;
using trovtest::ReadFile;
using trovtest::Sh;
using trovtest::ShCapture;
using trovtest::ShOutput;
using trovtest::SplitLines;
using trovtest::WriteFile;

namespace volumejobs {

namespace {

// Destinations, mounts, images, the cow folder and the traces all live under this root, so a name
// given to Destination becomes a sibling folder of the mounts.
const std::string kRoot = "/tmp/trovbv";
const std::string kMounts = kRoot + "/mnt";
const std::string kImages = kRoot + "/img";
const std::string kScriptTrace = kRoot + "/scripts.trace";
const std::string kEngineTrace = kRoot + "/engine.trace";

// A nonzero status throws with the command and its captured output, so a failed setup step stops
// the test instead of leaving half-built state behind.
void Must(const std::string& command) {
    const trovtest::ShResult r = ShCapture(command);
    if (r.status != 0) throw std::runtime_error(command + ": " + r.output);
}

// Only size-1 bytes are offered to a zeroed buffer, so the last byte stays NUL even if the name is
// cut. The result is the targethost key and the per-host folder under each destination.
std::string HostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// Splits "STAMP rest" lines of a trace file.
void ReadStamped(const std::string& file, const std::string& source, std::vector<TraceEvent>& events) {
    // A line is kept only if its text up to the first blank parses fully as a number: "12.5 take
    // x" gives stamp 12.5 and rest "take x", while "12x take" is skipped.
    for (const std::string& line : SplitLines(ReadFile(file))) {
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        char* end = nullptr;
        const double stamp = strtod(line.c_str(), &end);
        if (end != line.c_str() + blank) continue;
        events.push_back({stamp, source, line.substr(blank + 1)});
    }
}

}  // namespace

// ---- TestVolume ----

TestVolume::TestVolume(const std::string& name, const std::string& kind, int mib) : name_(name) {
    mount_ = kMounts + "/" + name;
    Must("mkdir -p " + Quote(mount_) + " " + Quote(kImages));
    // btrfs-raid1 gets two images and two loop devices; every other kind gets one.
    const int members = kind == "btrfs-raid1" ? 2 : 1;
    for (int i = 0; i < members; ++i) {
        images_.push_back(kImages + "/" + name + "." + std::to_string(i));
        // mib is turned into bytes by shifting left 20, so 96 gives 100663296.
        trovtest::MakeSparseFile(images_.back(), static_cast<uint64_t>(mib) << 20);
        loops_.push_back(std::make_unique<trovtest::LoopDevice>(images_.back()));
    }
    // ext4 and ext4-1k differ only in block size, 4096 or 1024.
    if (kind == "ext4" || kind == "ext4-1k") {
        fsType_ = "ext4";
        Must(std::string("mkfs.ext4 -q -F -b ") + (kind == "ext4" ? "4096 " : "1024 ") + Quote(loops_[0]->path()));
    } else if (kind == "btrfs-raid1") {
        fsType_ = "btrfs";
        Must("mkfs.btrfs -q -f -d raid1 -m raid1 " + Quote(loops_[0]->path()) + " " + Quote(loops_[1]->path()));
        // The scan registers both members with the kernel, so mounting the first device alone
        // brings up the pair.
        Must("btrfs device scan " + Quote(loops_[0]->path()) + " " + Quote(loops_[1]->path()));
    } else {
        throw std::runtime_error("unknown volume kind " + kind);
    }
    Must("mount " + Quote(loops_[0]->path()) + " " + Quote(mount_));
    mounted_ = true;
}

TestVolume::~TestVolume() { Detach(); }

// Unmounts first and makes the kernel forget the btrfs members; only then does clearing loops_
// destroy the LoopDevice objects.
void TestVolume::Detach() {
    Unmount();
    if (fsType_ == "btrfs") {
        for (const auto& loop : loops_) Sh("btrfs device scan --forget " + Quote(loop->path()) + " 2>/dev/null");
    }
    loops_.clear();
}

void TestVolume::Unmount() {
    // A failed umount is only reported, and mounted_ is cleared anyway, so it is not tried again.
    if (mounted_ && Sh("umount " + Quote(mount_)) != 0) fprintf(stderr, "cannot unmount %s\n", mount_.c_str());
    mounted_ = false;
}

std::vector<std::string> TestVolume::devices() const {
    std::vector<std::string> paths;
    for (const auto& loop : loops_) paths.push_back(loop->path());
    return paths;
}

// Each image is extended by mib and losetup -c makes its loop device pick up the new size; the
// filesystem itself is not resized.
void TestVolume::Grow(int mib) {
    for (size_t i = 0; i < images_.size(); ++i) {
        Must("truncate -s +" + std::to_string(mib) + "M " + Quote(images_[i]));
        Must("losetup -c " + Quote(loops_[i]->path()));
    }
}

// Content depends only on seed and size, so the same call rewrites identical bytes and another
// seed gives different ones. Each byte is the low 8 bits of the state shifted right by 16.
void TestVolume::WriteData(const std::string& path, size_t bytes, unsigned seed) const {
    const std::string full = mount_ + "/" + path;
    // For a path without a slash the cut leaves the mount point itself, which already exists.
    Must("mkdir -p " + Quote(full.substr(0, full.rfind('/'))));
    std::string data(bytes, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    WriteFile(full, data);
    // Flushes the file's filesystem so a following snapshot sees the new data.
    Must("sync -f " + Quote(full));
}

void TestVolume::Remove(const std::string& path) const { Must("rm -rf " + Quote(mount_ + "/" + path) + " && sync"); }

std::map<std::string, std::string> TestVolume::Files() const { return FilesBelow(mount_); }

// Maps each regular file's path, in "./name" form, to its SHA-256 hex, skipping lost+found. xargs
// -r keeps sha256sum from running on an empty tree.
std::map<std::string, std::string> TestVolume::FilesBelow(const std::string& root) {
    std::map<std::string, std::string> files;
    const std::string out =
        ShOutput("cd " + Quote(root) + " && find . -path ./lost+found -prune -o -type f -print0 | sort -z | "
                 "xargs -0 -r sha256sum");
    for (const std::string& line : SplitLines(out)) {
        // A sha256sum line is 64 hex digits, two separator characters, then the name, so "<digest>
        // ./f0" stores "./f0"; shorter lines are dropped.
        if (line.size() > 66) files[line.substr(66)] = line.substr(0, 64);
    }
    return files;
}

// ---- VolumeJobs ----

VolumeJobs::VolumeJobs(trovtest::BackupvolSandbox& box) : box_(box) {
    // The snapshot nodes ("/dev/trovssbd<minor>", one name per loop device,
    // shared by every process of the machine) go into a layer of our own over
    // /dev, gone with the sandbox's namespace.
    const std::string upper = kRoot + "/dev-upper", work = kRoot + "/dev-work";
    Must("mkdir -p " + Quote(upper) + " " + Quote(work));
    Must("mount -t overlay overlay -o lowerdir=/dev,upperdir=" + Quote(upper) + ",workdir=" + Quote(work) + " /dev");
    bvjob_ = box_.InstallInKit(BVJOB_PROGRAM);
    const std::string stamp = box_.InstallInKit(MONOSTAMP_PROGRAM);
    Must("mkdir -p " + Quote(Destination()) + " " + Quote(box_.places().prepost()));
    // Read by the scripts UserScript writes, to stamp lines and to find the trace file.
    box_.env()["BVJOB_STAMP"] = stamp;
    box_.env()["BVJOB_SCRIPT_TRACE"] = kScriptTrace;
    // Sets the engine trace options even without faults, so every run writes the engine trace.
    EngineFaults("");
    WriteFile(box_.places().emu + "/settings", "strict=1\n");
}

VolumeJobs::~VolumeJobs() {
    // Nothing may stay held by a failed test: the loop devices of the
    // snapshots are the host's.
    const std::string tool = box_.places().kit() + "/trovctlemu";
    for (const std::string& line : SplitLines(ShOutput(tool + " -d " + Quote(box_.places().emu) + " list"))) {
        const std::string dev = line.substr(0, line.find(' '));
        if (!dev.empty()) Sh(tool + " -d " + Quote(box_.places().emu) + " reset " + Quote(dev) + " >/dev/null");
    }
}

std::string VolumeJobs::Destination(const std::string& name) const { return kRoot + "/" + name; }

std::string VolumeJobs::NodeDir(const std::string& dest) const { return Destination(dest) + "/" + HostName(); }

// Caller keys override the defaults, and an empty value removes the key: {"jobtype", ""} drops
// jobtype. Two volumes give "/tmp/trovbv/mnt/data:/tmp/trovbv/mnt/new".
void VolumeJobs::Script(const std::vector<const TestVolume*>& volumes, const std::map<std::string, std::string>& keys) {
    std::string include;
    for (const TestVolume* v : volumes) include += (include.empty() ? "" : ":") + v->mountPoint();
    std::map<std::string, std::string> all = {
        {"sessionlocation", Destination()}, {"targethost", HostName()}, {"includevolumes", include},
        {"jobtype", "1"},                   {"jobname", "volumes"},      {"snapshotcowpath", kRoot + "/cow"},
    };
    for (const auto& [key, value] : keys) {
        if (value.empty())
            all.erase(key);
        else
            all[key] = value;
    }
    // snapshotcowpath points here, so the folder is made before each script.
    Must("mkdir -p " + Quote(kRoot + "/cow"));
    box_.WriteJobScript(all);
}

// Writes an executable pre/post script that appends "script <name> <stage>" with a stamp to the
// script trace, optionally writes line to TROV_PREPOST_OUTPUT, and exits with status.
void VolumeJobs::UserScript(const std::string& name, int status, const std::string& line) const {
    std::string body = "#!/bin/sh\n\"$BVJOB_STAMP\" \"script $(basename \"$0\") $TROV_JOBSTAGE\" >> \"$BVJOB_SCRIPT_TRACE\"\n";
    if (!line.empty()) body += "printf '%s\\n' " + Quote(line) + " > \"$TROV_PREPOST_OUTPUT\"\n";
    body += "exit " + std::to_string(status) + "\n";
    WriteFile(box_.places().prepost() + "/" + name, body, 0755);
}

void VolumeJobs::EngineFaults(const std::string& faults) {
    // Replaces the whole setting, so earlier faults are dropped: "write_fail=1" gives
    // "trace=/tmp/trovbv/engine.trace,trace_clock=1,trace_writes=1,write_fail=1".
    engineFaults_ = "trace=" + kEngineTrace + ",trace_clock=1,trace_writes=1" + (faults.empty() ? "" : "," + faults);
    box_.env()["TROV_ZEL_FAULTS"] = engineFaults_;
}

void VolumeJobs::EmulationFaults(const std::string& faults) const {
    // An empty string writes an empty file, which clears the faults.
    WriteFile(box_.places().emu + "/faults", faults.empty() ? "" : faults + "\n");
}

JobRun VolumeJobs::Run(const std::vector<std::string>& extra, int timeoutMs) {
    std::vector<std::string> args = {"--jobscript", box_.places().jobscript};
    args.insert(args.end(), extra.begin(), extra.end());
    const trovtest::BackupvolRun run = box_.RunProgram(bvjob_, args, timeoutMs);
    JobRun job;
    job.status = run.status;
    job.out = run.out;
    job.err = run.err;
    // Only the first word of each stdout line picks its kind; JobRun fields for kinds never
    // printed keep their defaults.
    for (const std::string& line : SplitLines(run.out)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word.rfind("jobtype=", 0) == 0) job.jobType = atoi(word.c_str() + 8);
        if (word.rfind("release=", 0) == 0) job.release = atoi(word.c_str() + 8);
        if (word.rfind("ret=", 0) == 0) job.ret = atoi(word.c_str() + 4);
        if (word == "volume") {
            std::string mount, type;
            in >> mount >> type;
            // The number is atoi of the third word after its first five characters.
            job.types[mount] = atoi(type.c_str() + 5);
        }
        // sizes, record and monitor lines fill the same VolumeOutcome for a mount, so a later line
        // overwrites the fields it repeats. Items without '=' and unknown keys are ignored.
        if (word == "sizes" || word == "record" || word == "monitor") {
            std::string mount, item;
            in >> mount;
            VolumeOutcome& v = job.volumes[mount];
            while (in >> item) {
                const size_t eq = item.find('=');
                if (eq == std::string::npos) continue;
                const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
                const unsigned long long number = strtoull(value.c_str(), nullptr, 10);
                if (key == "protected") v.protectedSize = number;
                if (key == "process") v.processSize = number;
                if (key == "replicate") v.replicateSize = number;
                if (key == "total") v.totalSize = number;
                if (key == "uuid") v.fsUuid = value;
                if (key == "raid") v.raidInfo = value;
                if (key == "time") v.snapshotTime = static_cast<long long>(number);
                if (key == "phase") v.phase = static_cast<unsigned>(number);
                if (key == "status") v.status = static_cast<unsigned>(number);
                if (key == "xfer") v.xfer = number;
                if (key == "est") v.est = number;
                if (key == "progress") v.progressPhases = value;
                if (key == "cached") v.cached = number != 0;
            }
        }
        // A result line without a number leaves rc at 0.
        if (word == "result") {
            std::string mount;
            int rc = 0;
            in >> mount >> rc;
            job.results[mount] = rc;
        }
    }
    return job;
}

std::vector<TraceEvent> VolumeJobs::Trace() const {
    std::vector<TraceEvent> events;
    ReadStamped(box_.places().emu + "/trace", "emu", events);
    ReadStamped(kEngineTrace, "engine", events);
    ReadStamped(kScriptTrace, "script", events);
    // The sort is stable, so events with equal stamps keep file order: emu, then engine, then
    // script.
    std::stable_sort(events.begin(), events.end(),
                     [](const TraceEvent& a, const TraceEvent& b) { return a.stamp < b.stamp; });
    return events;
}

void VolumeJobs::ClearTraces() const {
    for (const std::string& f : {box_.places().emu + "/trace", kEngineTrace, kScriptTrace}) unlink(f.c_str());
}

int VolumeJobs::HeldSnapshots() const {
    const std::string out =
        ShOutput(box_.places().kit() + "/trovctlemu -d " + Quote(box_.places().emu) + " list");
    // Each line of the emulator's list is one snapshot still held, so 0 means all were released.
    return static_cast<int>(SplitLines(out).size());
}

std::vector<std::string> VolumeJobs::RecoveryPoints(const std::string& dest) const {
    std::vector<std::string> points;
    // Searches the host folder and its ZIzire/ subfolder; points from the subfolder keep that
    // prefix. A missing folder yields no entries, since ls errors are discarded.
    for (const std::string& folder : {std::string(), std::string("ZIzire/")}) {
        for (const std::string& name : SplitLines(ShOutput("ls " + Quote(NodeDir(dest) + "/" + folder) + " 2>/dev/null"))) {
            // Only 11-character names beginning with 'S' count as points.
            if (name.size() == 11 && name[0] == 'S') points.push_back(folder + name);
        }
    }
    return points;
}

std::vector<std::string> VolumeJobs::Images(const std::string& point, const std::string& dest) const {
    std::vector<std::string> images;
    for (const std::string& name : SplitLines(ShOutput("ls " + Quote(NodeDir(dest) + "/" + point)))) {
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".qcow2") == 0) images.push_back(name);
    }
    return images;
}

// Checks the image, restores it with trovimage, converts it with qemu-img, and requires both raw
// outputs to match. Failures are EXPECTs, so every step still runs, and the .qemu copy is removed
// at the end.
void VolumeJobs::Restore(const std::string& point, const std::string& image, const std::string& out,
                         const std::string& dest) const {
    const std::string dir = NodeDir(dest) + "/" + point;
    const std::string qcow = dir + "/" + image;
    const trovtest::ShResult check = ShCapture("qemu-img check " + Quote(qcow));
    EXPECT_EQ(0, check.status) << check.output;
    const std::string name = image.substr(0, image.size() - 6);
    const trovtest::ShResult restore =
        ShCapture(Quote(trovtest::BuildDir() + "/bin/trovimage") + " restore " + Quote(dir) + " " + Quote(name) + " " + Quote(out));
    EXPECT_EQ(0, restore.status) << restore.output;
    const trovtest::ShResult convert = ShCapture("qemu-img convert -O raw " + Quote(qcow) + " " + Quote(out + ".qemu"));
    EXPECT_EQ(0, convert.status) << convert.output;
    EXPECT_EQ(0, Sh("cmp -s " + Quote(out) + " " + Quote(out + ".qemu"))) << "trovimage and qemu-img disagree on "
                                                                         << qcow;
    unlink((out + ".qemu").c_str());
}

// Gives "major:minor" of the device node, such as "7:0", or "?" when stat fails.
std::string DevText(const std::string& device) {
    struct stat st;
    if (stat(device.c_str(), &st) != 0) return "?";
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// Keeps only hex digits, lowercased: "AB-12" gives "ab12".
std::string HexDigits(const std::string& uuidText) {
    std::string hex;
    for (char c : uuidText)
        if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(c));
    return hex;
}

std::string CheckExt4(const std::string& image) {
    // -n opens the image read-only; an empty string means e2fsck exited 0, otherwise its output is
    // returned.
    const trovtest::ShResult r = ShCapture("e2fsck -fn " + Quote(image));
    return r.status == 0 ? std::string() : r.output;
}

std::map<std::string, std::string> Ext4Files(const std::string& image) {
    const std::string mnt = image + ".mnt";
    Must("mkdir -p " + Quote(mnt));
    trovtest::LoopDevice loop(image);
    // noload skips journal replay, so the read-only mount leaves the image unchanged.
    Must("mount -o ro,noload " + Quote(loop.path()) + " " + Quote(mnt));
    std::map<std::string, std::string> files = TestVolume::FilesBelow(mnt);
    Sh("umount " + Quote(mnt));
    return files;
}

}  // namespace volumejobs
