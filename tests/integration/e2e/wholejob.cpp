#include "wholejob.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>

#include "trovcpp/unique_fd.h"
#include "trovtest.h"

using trovtest::Quote;
using trovtest::ReadFile;
using trovtest::ShCapture;
using trovtest::ShOutput;
using trovtest::SplitLines;

namespace e2e {

namespace {

void Must(const std::string& command) {
    const trovtest::ShResult r = ShCapture(command + " 2>&1");
    if (r.status != 0) throw std::runtime_error(command + " failed (" + std::to_string(r.status) + "): " + r.output);
}

std::string Root(const trovtest::BackupvolSandbox& box) { return box.places().root; }

// "./path" -> digest lines of sha256sum, for every regular file below dir.
std::map<std::string, std::string> FilesBelow(const std::string& dir) {
    std::map<std::string, std::string> files;
    const std::string text =
        ShOutput("cd " + Quote(dir) + " && find . -type f ! -path './lost+found/*' -print0 | sort -z | "
                 "xargs -0 -r sha256sum");
    for (const std::string& line : SplitLines(text)) {
        if (line.size() > 66) files[line.substr(66)] = line.substr(0, 64);
    }
    return files;
}

}  // namespace

// ---- TestVolume ----

TestVolume::TestVolume(WholeJob& job, const std::string& name, const FsRow& row, int mib,
                       const std::string& mountPoint)
    : row_(row) {
    const std::string root = job.Dir();
    image_ = job.ImageDir() + "/" + name + ".img";
    mount_ = mountPoint.empty() ? root + "/mnt/" + name : mountPoint;
    alias_ = "/dev/trove2e-" + name;
    trovtest::MakeSparseFile(image_, static_cast<uint64_t>(mib) << 20);
    loop_ = std::make_unique<trovtest::LoopDevice>(image_);
    struct stat st;
    if (stat(loop_->path().c_str(), &st) != 0) throw std::runtime_error("no " + loop_->path());
    Must("mknod " + Quote(alias_) + " b " + std::to_string(major(st.st_rdev)) + " " +
         std::to_string(minor(st.st_rdev)));
    Must(std::string(row.mkfs) + " " + Quote(alias_));
    Must("mkdir -p " + Quote(mount_) + " && mount " + Quote(alias_) + " " + Quote(mount_));
    job.AddVolume(this);
}

TestVolume::~TestVolume() {
    trovtest::Sh("umount " + Quote(mount_) + " 2>/dev/null; rm -f " + Quote(alias_));
    loop_.reset();
}

void TestVolume::WriteFile(const std::string& path, size_t bytes, unsigned seed) const {
    const std::string full = mount_ + "/" + path;
    const std::string dir = full.substr(0, full.rfind('/'));
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw std::runtime_error("cannot make " + dir + ": " + error.message());
    std::string data(bytes, '\0');
    std::mt19937 gen(seed);
    for (size_t i = 0; i < bytes; i += 4) {
        const uint32_t v = gen();
        memcpy(&data[i], &v, std::min<size_t>(4, bytes - i));
    }
    trovtest::WriteFile(full, data);
}

void TestVolume::Remove(const std::string& path) const {
    const std::string full = mount_ + "/" + path;
    if (unlink(full.c_str()) != 0 && errno != ENOENT) {
        throw std::runtime_error("cannot remove " + full + ": " + strerror(errno));
    }
}

void TestVolume::Settle() const {
    const trov::UniqueFd fd(open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || syncfs(fd.get()) != 0) throw std::runtime_error("cannot sync " + mount_ + ": " + strerror(errno));
}

std::map<std::string, std::string> TestVolume::Manifest() const { return FilesBelow(mount_); }

// ---- JobOutcome ----

std::vector<int> JobOutcome::InfoCodes() const {
    std::vector<int> codes;
    for (const ActivityLine& line : activity)
        if (line.type == 1) codes.push_back(line.code);
    return codes;
}

std::vector<ActivityLine> JobOutcome::Errors() const {
    std::vector<ActivityLine> errors;
    for (const ActivityLine& line : activity)
        if (line.type == 2) errors.push_back(line);
    return errors;
}

bool JobOutcome::Record(JOB_RESULT& out) const {
    if (jobResult.size() < sizeof out) return false;
    memcpy(&out, jobResult.data(), sizeof out);
    return true;
}

// ---- WholeJob ----

WholeJob::WholeJob(trovtest::BackupvolSandbox& box, StateOn state) : box_(box) {
    const std::string root = Root(box);
    // The alias nodes and the program's snapshot nodes go into a layer of
    // the sandbox's own over /dev, gone with its mount namespace.
    Must("mkdir -p " + Quote(root + "/dev.upper") + " " + Quote(root + "/dev.work") + " " + Quote(root + "/mnt") +
         " " + Quote(root + "/restore") + " " + Quote(Destination()) + " " + Quote(box.places().emu));
    Must("mount -t overlay overlay -o " +
         Quote("lowerdir=/dev,upperdir=" + root + "/dev.upper,workdir=" + root + "/dev.work") + " /dev");
    if (state == StateOn::kXfs4k) {
        // A device of 4 KiB sectors under the xfs, so that the file system's
        // sectors are 4 KiB too; the volumes' images beside the state.
        const std::string image = root + "/state-xfs.img";
        trovtest::MakeSparseFile(image, 3ull << 30);
        stateLoop_ = std::make_unique<trovtest::LoopDevice>(image, 0, 4096);
        Must("mkfs.xfs -q -f -s size=4096 -m reflink=1 " + Quote(stateLoop_->path()));
        Must("mount " + Quote(stateLoop_->path()) + " " + Quote(box.places().emu));
        Must("mkdir -p " + Quote(ImageDir()));
    }
    trovtest::WriteFile(box.places().emu + "/settings", "strict=1\n");
}

WholeJob::~WholeJob() {
    if (!stateLoop_) return;
    // Whatever a failed test left held goes first: its loop devices keep the
    // xfs busy.
    const std::string tool = Quote(box_.places().kit() + "/trovctlemu") + " -d " + Quote(box_.places().emu);
    trovtest::Sh("for d in $(" + tool + " list 2>/dev/null | awk '{print $1}'); do " + tool +
                 " reset \"$d\" >/dev/null 2>&1; done; umount " + Quote(box_.places().emu) + " 2>/dev/null || umount -l " +
                 Quote(box_.places().emu));
    stateLoop_.reset();
}

std::string WholeJob::Dir() const { return Root(box_); }
std::string WholeJob::ImageDir() const { return stateLoop_ ? box_.places().emu + "/volumes" : Dir(); }
std::string WholeJob::Destination() const { return box_.places().dest; }
std::string WholeJob::NodeDirectory() const {
    const bool server = format_ == 3 || format_ == 4;
    return Destination() + "/" + kNode + (server ? std::string("[") + kNodeUuid + "]" : std::string());
}

std::string WholeJob::SessionDirectory() const {
    return format_ >= 3 && format_ <= 5 ? NodeDirectory() + "/ZIzire" : NodeDirectory();
}

void WholeJob::UseFormatLayout(int format) { format_ = format; }

void WholeJob::DropVolume(const TestVolume* vol) {
    volumes_.erase(std::remove(volumes_.begin(), volumes_.end(), vol), volumes_.end());
}

JobOutcome WholeJob::Run(JOB_TYPE type, const std::vector<const TestVolume*>& volumes,
                         const std::map<std::string, std::string>& keys) {
    WriteJobScript(type, volumes, keys);

    const trovtest::BackupvolRun run = box_.Run({"--jobscript", box_.places().jobscript}, 300000);
    JobOutcome outcome;
    outcome.status = run.status;
    outcome.out = run.out;
    outcome.err = run.err;
    outcome.activity = ParseActivity(box_.ActivityLog());
    outcome.jobResult = ReadFile(box_.places().jobResult());
    outcome.debugLog = box_.DebugLog(jobs_);
    return outcome;
}

int WholeJob::WriteJobScript(JOB_TYPE type, const std::vector<const TestVolume*>& volumes,
                             const std::map<std::string, std::string>& keys) {
    ++jobs_;
    std::string include;
    for (const TestVolume* vol : volumes) include += (include.empty() ? "" : ":") + vol->mountPoint();
    std::map<std::string, std::string> script = {
        {"sessionlocation", Destination()}, {"includevolumes", include},  {"targethost", kNode},
        {"targetuuid", kNodeUuid},          {"serveruuid", kServerUuid}, {"jobtype", std::to_string(type)},
        {"jobname", "e2e-" + std::to_string(jobs_)},
    };
    for (const auto& [key, value] : keys) script[key] = value;
    box_.WriteJobScript(script);
    box_.env()["jobID"] = std::to_string(jobs_);
    // A scan of every device (by anything else on the machine) names a
    // mounted btrfs after the last path it saw, here the loop device that
    // the mount-table reader leaves out: the alias is scanned again.
    for (const TestVolume* vol : volumes) {
        if (std::string(vol->row().fstype) == "btrfs")
            trovtest::Sh("btrfs device scan " + Quote(vol->device()) + " >/dev/null 2>&1");
    }
    return jobs_;
}

std::vector<ActivityLine> ParseActivity(const std::string& text) {
    std::vector<ActivityLine> lines;
    for (const std::string& line : SplitLines(text)) {
        ActivityLine a;
        int consumed = 0;
        if (sscanf(line.c_str(), "%d %d %n", &a.type, &a.code, &consumed) < 2) continue;
        a.text = line.substr(static_cast<size_t>(consumed));
        lines.push_back(a);
    }
    return lines;
}

std::vector<std::string> WholeJob::RecoveryPoints() const {
    std::vector<std::string> points;
    for (const std::string& name : SplitLines(ShOutput("ls " + Quote(SessionDirectory()) + " 2>/dev/null"))) {
        if (name.size() == 11 && name[0] == 'S') points.push_back(name);
    }
    std::sort(points.begin(), points.end());
    return points;
}

std::vector<std::string> WholeJob::Images(const std::string& point) const {
    std::vector<std::string> images;
    const std::string dir = SessionDirectory() + "/" + point;
    for (const std::string& name : SplitLines(ShOutput("ls " + Quote(dir) + " 2>/dev/null"))) {
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".qcow2") == 0) images.push_back(dir + "/" + name);
    }
    return images;
}

std::string WholeJob::Restore(const std::string& point) const {
    const std::vector<std::string> images = Images(point);
    if (images.size() != 1) throw std::runtime_error(point + " holds " + std::to_string(images.size()) + " images");
    const std::string raw = Dir() + "/restore/" + point + ".raw";
    Must("qemu-img check -q " + Quote(images[0]));
    Must("qemu-img convert -O raw " + Quote(images[0]) + " " + Quote(raw));
    return raw;
}

std::map<std::string, std::string> WholeJob::RestoredFiles(const TestVolume& vol, const std::string& raw) const {
    if (vol.row().extract) {
        const std::string dir = raw + ".files";
        Must("rm -rf " + Quote(dir) + " && mkdir -p " + Quote(dir) + " && " + vol.row().extract + " " + Quote(raw) +
             " " + Quote(dir));
        std::map<std::string, std::string> files = FilesBelow(dir);
        trovtest::Sh("rm -rf " + Quote(dir));
        return files;
    }
    const std::string mnt = raw + ".mnt";
    trovtest::LoopDevice loop(raw);
    Must("mkdir -p " + Quote(mnt) + " && mount -o " + vol.row().readOptions + " " + Quote(loop.path()) + " " +
         Quote(mnt));
    std::map<std::string, std::string> files = FilesBelow(mnt);
    trovtest::Sh("umount " + Quote(mnt));
    return files;
}

std::string WholeJob::WhatIsLeft() const {
    std::string left;
    auto add = [&left](const std::string& what) { left += (left.empty() ? "" : "; ") + what; };
    if (trovtest::BackupvolSandbox::SegmentExists()) add("the job-monitor segment");
    if (!box_.PidFileLockable()) add("a lock on the pid file");
    if (!trovtest::BackupvolSandbox::TrovagentProcesses().empty()) add("trovagent");
    for (const TestVolume* vol : volumes_) {
        struct stat st;
        if (stat(vol->device().c_str(), &st) != 0) continue;
        const std::string lockFile = "/tmp/." + std::to_string(st.st_rdev);
        if (!trovtest::FileLockable(lockFile)) add("a lock on " + lockFile);
    }
    const std::string held = ShOutput(Quote(box_.places().kit() + "/trovctlemu") + " -d " + Quote(box_.places().emu) + " list 2>&1");
    if (held.find_first_not_of(" \n") != std::string::npos) add("held snapshots: " + held);
    // Loop devices over the sandbox's files (its tmpfs's device number, and
    // the state's xfs), but the volumes' own and the one under that xfs.
    std::vector<std::string> places;
    for (const std::string& dir : {Dir(), ImageDir()}) {
        struct stat st;
        if (stat(dir.c_str(), &st) == 0)
            places.push_back(std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
    }
    for (const std::string& line : SplitLines(ShOutput("losetup -l -n -O NAME,BACK-MAJ:MIN,BACK-FILE"))) {
        std::istringstream in(line);
        std::string name, dev, file;
        in >> name >> dev;
        std::getline(in, file);
        if (std::find(places.begin(), places.end(), dev) == places.end()) continue;
        const bool own = std::any_of(volumes_.begin(), volumes_.end(),
                                     [&name](const TestVolume* v) { return v->loop() == name; }) ||
                         (stateLoop_ && stateLoop_->path() == name);
        if (!own) add("loop device " + name + " on" + file);
    }
    for (const std::string& line : SplitLines(ReadFile("/proc/self/mounts"))) {
        if (line.find(" /var/lib/trov_cache/trovvol") != std::string::npos) add("mount " + line);
    }
    // Snapshot nodes the jobs made (in the sandbox's layer over /dev): each
    // goes with its snapshot.
    for (const std::string& name : SplitLines(ShOutput("ls -A " + Quote(Dir() + "/dev.upper")))) {
        struct stat st;
        if (name.rfind("trovssbd", 0) == 0 && lstat((Dir() + "/dev.upper/" + name).c_str(), &st) == 0 &&
            S_ISBLK(st.st_mode))
            add("snapshot node /dev/" + name);
    }
    return left;
}

// ---- images ----

voltest::UsedMap UsedBlocks(const FsRow& row, const std::string& image) {
    voltest::VolumeCase kind{row.name, row.oracle, row.fstype, row.mkfs, 0, 1, false, false};
    return voltest::IndependentUsed(kind, {image}, 0);
}

std::string PoisonedUsedBlocks(const FsRow& row, const std::string& image) {
    const voltest::UsedMap used = UsedBlocks(row, image);
    const std::string data = ReadFile(image);
    std::string found;
    int n = 0;
    for (uint64_t b = 0; b < used.blocks; ++b) {
        if (!used.Used(b)) continue;
        const uint64_t at = b * used.blockSize;
        if (at + used.blockSize > data.size()) break;
        if (!voltest::IsPoison(reinterpret_cast<const uint8_t*>(data.data() + at), used.blockSize)) continue;
        if (n++ < 5) found += (found.empty() ? "" : ", ") + std::to_string(b);
    }
    return n ? std::to_string(n) + " poisoned used blocks: " + found : "";
}

std::vector<std::pair<uint64_t, uint64_t>> OwnRanges(const std::string& qcow2) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    const std::string text = ShOutput("qemu-img map --output=json " + Quote(qcow2));
    // One object per line: {"start": N, "length": N, "depth": N, ...}.
    for (const std::string& line : SplitLines(text)) {
        unsigned long long start = 0, length = 0;
        int depth = -1;
        const size_t s = line.find("\"start\":"), l = line.find("\"length\":"), d = line.find("\"depth\":");
        if (s == std::string::npos || l == std::string::npos || d == std::string::npos) continue;
        sscanf(line.c_str() + s + 8, " %llu", &start);
        sscanf(line.c_str() + l + 9, " %llu", &length);
        sscanf(line.c_str() + d + 8, " %d", &depth);
        const bool present = line.find("\"present\": false") == std::string::npos;
        if (depth == 0 && present) ranges.emplace_back(start, length);
    }
    return ranges;
}

}  // namespace e2e
