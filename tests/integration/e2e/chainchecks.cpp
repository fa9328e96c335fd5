#include "chainchecks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "trovtest.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using trovtest::Quote;
using trovtest::ShOutput;

namespace e2e {

namespace {

std::string Tail(const std::string& text, size_t lines = 40) {
    size_t at = text.size();
    for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

std::string Text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

std::string Explain(const JobOutcome& job) {
    return "status " + std::to_string(job.status) + "\nstderr: " + job.err + "\ndebug log:\n" + Tail(job.debugLog);
}

void Populate(const TestVolume& vol) {
    for (unsigned i = 0; i < 40; ++i) {
        const std::string dir = i % 3 == 0 ? "docs" : i % 3 == 1 ? "data/set" : "deep/a/b/c";
        vol.WriteFile(dir + "/file-" + std::to_string(i), 1000 + i * 3571, i + 1);
    }
    vol.WriteFile("data/large.bin", 6 << 20, 99);
    vol.Settle();
}

void Edit(const TestVolume& vol) {
    vol.WriteFile("data/set/file-1", 20000, 1001);
    vol.WriteFile("docs/file-3", 50000, 1003);
    vol.WriteFile("new/added-1", 300000, 1004);
    vol.WriteFile("new/added-2", 7000, 1005);
    vol.Remove("deep/a/b/c/file-2");
    vol.Remove("docs/file-6");
    vol.Settle();
}

void ExpectGoodJob(const JobOutcome& job, int typeCode, const std::string& point) {
    ExpectGoodJob(job, {13003, 12011, typeCode, 12019, 12020, 12012, 12021}, point);
}

void ExpectGoodJob(const JobOutcome& job, const std::vector<int>& infoCodes, const std::string& point) {
    EXPECT_THAT(job.InfoCodes(), ::testing::ElementsAreArray(infoCodes));
    EXPECT_THAT(job.Errors(), IsEmpty()) << job.Errors().front().text;
    JOB_RESULT record{};
    ASSERT_EQ(sizeof record, job.jobResult.size());
    ASSERT_TRUE(job.Record(record));
    EXPECT_EQ(point, Text(record.sessionNo, sizeof record.sessionNo));
    const std::string guid = Text(record.sessionGuid, sizeof record.sessionGuid);
    EXPECT_EQ(36u, guid.size());
    EXPECT_EQ(guid.find_first_not_of("0123456789abcdefABCDEF-"), std::string::npos) << guid;
}

void ExpectVerified(const WholeJob& job, const std::string& point) {
    const trovtest::ShResult r = trovtest::ShCapture("timeout 300 " + Quote(trovtest::BuildDir() + "/bin/trovimage") +
                                                     " verify " + Quote(job.SessionDirectory() + "/" + point) + " 2>&1");
    EXPECT_EQ(0, r.status) << point << ": " << r.output;
    EXPECT_NE(std::string::npos, r.output.find(": verified")) << point << ": " << r.output;
}

std::string ExpectRestored(WholeJob& job, const TestVolume& vol, const std::string& point,
                           const std::map<std::string, std::string>& files) {
    ExpectVerified(job, point);
    const std::string raw = job.Restore(point);
    const trovtest::ShResult check = trovtest::ShCapture(std::string(vol.row().check) + " " + Quote(raw) + " 2>&1");
    EXPECT_EQ(0, check.status) << point << ": " << check.output;
    EXPECT_EQ(files, job.RestoredFiles(vol, raw)) << point;
    EXPECT_EQ("", PoisonedUsedBlocks(vol.row(), raw)) << point;
    return raw;
}

void ExpectSessionFiles(WholeJob& job, const TestVolume& vol, const std::string& point) {
    EXPECT_EQ(WholeJob::kServerUuid, trovtest::ReadFile(job.NodeDirectory() + "/BackupSvr.dat"));
    const std::string size = ShOutput("blockdev --getsize64 " + Quote(vol.device()));
    const std::string uuid = ShOutput("blkid -s UUID -o value " + Quote(vol.device()));
    const std::string line = "devname=" + vol.device() + "|mountpoint=" + vol.mountPoint() +
                             "|fstype=" + vol.row().fstype + "|volumesize=" + size.substr(0, size.find('\n')) +
                             "|fsuuid=" + uuid.substr(0, uuid.find('\n')) + "\n";
    EXPECT_EQ(line, trovtest::ReadFile(job.SessionDirectory() + "/" + point + "/BackupVolumeList"));
    // Nothing the job leaves there is writable by others.
    const std::string writable =
        ShOutput("find " + Quote(job.Destination()) + " -perm /022 ! -type l -newer " + Quote(vol.image()));
    EXPECT_EQ("", writable);
}

void ExpectOnlyChangedUnits(const std::string& image, const std::string& before, const std::string& after,
                            uint64_t volumeBytes, uint64_t unit) {
    size_t changed = 0;
    const std::vector<uint8_t> units = trovtest::ChangedUnits(before, after, unit, &changed);
    EXPECT_GT(changed, 0u);
    std::string stray;
    const auto own = OwnRanges(image);
    EXPECT_FALSE(own.empty()) << image << " holds nothing of its own";
    uint64_t ownUnits = 0;
    for (const auto& [offset, length] : own) {
        ownUnits += (offset + length + unit - 1) / unit - offset / unit;
        for (uint64_t u = offset / unit; u * unit < offset + length; ++u) {
            const bool inChanged = u / 8 < units.size() && ((units[u / 8] >> (u % 8)) & 1);
            if (u >= 8 && !inChanged && stray.size() < 200) stray += std::to_string(u) + " ";
        }
    }
    EXPECT_EQ("", stray) << "units of " << image << " that did not change";
    // Far less than the volume: the incremental read what changed.
    EXPECT_LT(ownUnits, volumeBytes / unit / 4);
}

std::string BackingFile(const std::string& image) {
    const std::string info = ShOutput("qemu-img info --output=json " + Quote(image));
    const size_t at = info.find("\"backing-filename\":");
    if (at == std::string::npos) return "";
    const size_t open = info.find('"', at + 19);
    const size_t close = info.find('"', open + 1);
    return info.substr(open + 1, close - open - 1);
}

void ExpectBackedBy(const std::string& image, const std::string& parentPoint) {
    const std::string backing = BackingFile(image);
    ASSERT_NE("", backing) << image << " has no backing file";
    EXPECT_EQ(0u, backing.find("../" + parentPoint + "/")) << image << " is backed by " << backing;
}

bool WaitForFile(const std::string& path, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (trovtest::Exists(path)) return true;
        usleep(50000);
    }
    return false;
}

}  // namespace e2e
