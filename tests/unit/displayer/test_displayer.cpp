// The job progress display over a job monitor of the test's own: what each
// view prints, that the record is only written through the two setters, and
// that unterminated texts and an oversized volume count stay within the
// record (the sanitizer build watches the reads).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Displayer.h"
#include "jobbase.h"
#include "logsandbox.h"
#include "trovtest.h"
#include "zeltext.h"

namespace test_displayer {

// Registers a LogSandbox environment for this file during static initialization; the bool exists
// only so the call runs.
const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

namespace {

using trovtest::TempDir;

constexpr UINT64 kGiB = 1ULL << 30;
constexpr UINT64 kMiB = 1ULL << 20;

// The record is zeroed first, so unset texts are terminated and unset counts are zero. Job status
// 5 with type 4 lists as a running incremental backup. The blanks around the location are trimmed
// in print, and 3 GiB shows as "3.0GB". 512 MiB of 1 GiB gives 50%, and the start time lies 60
// seconds back.
std::unique_ptr<RECOVERYPOINT_MONITOR> NewRecord(const std::string& destination) {
    auto r = std::make_unique<RECOVERYPOINT_MONITOR>();
    memset(r.get(), 0, sizeof *r);
    r->usJobStatus = 5;
    r->usJobType = 4;
    r->config.compressLevel = 1;
    r->config.hashLen = 32;
    strcpy(r->config.algo, "AES256");
    strcpy(r->session_location, "  10.0.0.5:/exp  ");
    snprintf(r->destination, sizeof r->destination, "%s", destination.c_str());
    r->ullEstimatedSessionSize = 3 * kGiB;
    r->vol_num = 2;
    strcpy(r->vol_image[0].volumeName, "/");
    strcpy(r->vol_image[0].volumeFstype, "ext4");
    strcpy(r->vol_image[0].volumeDevice, "/dev/sda1");
    strcpy(r->vol_image[1].volumeName, "/home");
    strcpy(r->vol_image[1].volumeFstype, "xfs");
    strcpy(r->vol_image[1].volumeDevice, "/dev/sdb1");
    JOB_MONITOR& m = r->job_monitor;
    m.ulEstBytesDisk = kGiB;
    m.ulXferBytesDisk = 512 * kMiB;
    m.ulXferBytesJob = 512 * kMiB;
    m.ulBackupStartTime = static_cast<UINT64>(time(nullptr) - 60);
    strcpy(m.wszDiskName, "/dev/sda1");
    return r;
}

// Runs body in a child with standard output going to a file; returns what
// it printed. The body's own checks come back through its result.
struct Printed {
    // Stays -1 unless the child returns a result.
    int rc = -1;
    std::string out;
};

// The child sends stdout into a file and returns 99 when it cannot. It flushes before returning so
// that all printed text is in the file when the parent reads it after the child ends.
Printed Capture(const std::function<int()>& body) {
    TempDir dir;
    std::string path = dir / "stdout";
    Printed p;
    p.rc = trovtest::RunInChild([&] {
        if (!freopen(path.c_str(), "w", stdout)) return 99;
        int rc = body();
        fflush(stdout);
        return rc;
    });
    p.out = trovtest::ReadFile(path);
    return p;
}

// Removes every occurrence of the four colour sequences, so checks compare only the text.
std::string Plain(std::string text) {
    for (const char* colour : {COLOR_GREEN, COLOR_RED, COLOR_NORMAL, COLOR_YELLOW}) {
        for (size_t at; (at = text.find(colour)) != std::string::npos;) text.erase(at, strlen(colour));
    }
    return text;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The search restarts one character past each match, so overlapping matches count: "FFF" in "FFFF"
// counts 2.
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

// View 1 is the backup view. The child compares a byte copy taken before with the record after the
// call, so any write by show_session_info returns 1.
TEST(Displayer, SessionInfoOfTheBackupViewLeavesTheRecordAlone) {
    TempDir dest;
    auto record = NewRecord(dest.path());
    auto before = std::make_unique<RECOVERYPOINT_MONITOR>(*record);
    Printed p = Capture([&] {
        Displayer::init(1, record.get());
        Displayer::show_session_info();
        return memcmp(before.get(), record.get(), sizeof *before) == 0 ? 0 : 1;
    });
    ASSERT_EQ(0, p.rc) << "the display wrote into the record";
    std::string out = Plain(p.out);
    EXPECT_TRUE(Has(out, "###  Session Information   \n")) << out;
    EXPECT_TRUE(Has(out, "Compression\t: Enabled\t\tLevel=1           \n")) << out;
    EXPECT_TRUE(Has(out, "Encryption\t: Enabled\t\tAlgorithm=AES256      \n")) << out;
    EXPECT_TRUE(Has(out, "Destination\t: 10.0.0.5:/exp \n\t\t  Size: ")) << out;
    EXPECT_TRUE(Has(out, "Session Size\t: 3.0GB (Estimated)\n\n")) << out;
    EXPECT_TRUE(Has(out, "/                   \t ext4      \t /dev/sda1\n/home               \t xfs       \t /dev/sdb1\n\n"))
        << out;
    EXPECT_TRUE(Has(out, "   %  Total    Processed  Time Used  Remaining\tSpeed(/min)  Volume\n")) << out;
}

// An empty algorithm prints AES256 marked as default, and level 0 prints compression as disabled.
// View 2, the restore view, has no destination or session size, and a hash length of 0 prints
// encryption as disabled.
TEST(Displayer, DefaultAlgorithmAndNoCompression) {
    TempDir dest;
    auto record = NewRecord(dest.path());
    record->config.compressLevel = 0;
    record->config.algo[0] = '\0';
    Printed p = Capture([&] {
        Displayer::init(2, record.get());
        Displayer::show_session_info();
        return 0;
    });
    std::string out = Plain(p.out);
    EXPECT_TRUE(Has(out, "Compression\t: Disabled \t\n")) << out;
    EXPECT_TRUE(Has(out, "Algorithm=AES256     (Default) \n")) << out;
    // The restore view shows no destination and no session size.
    EXPECT_FALSE(Has(out, "Destination")) << out;
    EXPECT_FALSE(Has(out, "Session Size")) << out;
    record->config.hashLen = 0;
    p = Capture([&] {
        Displayer::init(1, record.get());
        Displayer::show_session_info();
        return 0;
    });
    EXPECT_TRUE(Has(p.out, "Encryption\t: Disabled  \n")) << p.out;
}

// The percent is transferred over estimated. Statuses 0 and 5 end the line with "\r" so the next
// line overwrites it. Statuses 1 to 3 print 100% with the estimate as processed, 00:00:00
// remaining and "\r\n". An estimate of 0 prints nothing.
TEST(Displayer, ProgressLines) {
    struct Case {
        UINT64 estimated, transferred;
        UINT32 volumeStatus;
        std::string start;  // what the line begins with; empty: nothing printed
        bool newline;
    } cases[] = {
        {kGiB, 512 * kMiB, 0, " 50%     1.0GB  512.0MB   ", false},
        {kGiB, 0, 5, "  0%     1.0GB     0  B   ", false},
        {kGiB, 512 * kMiB, 1, "100%     1.0GB    1.0GB   ", true},
        {kGiB, 512 * kMiB, 2, "100%     1.0GB    1.0GB   ", true},
        {kGiB, 512 * kMiB, 3, "100%     1.0GB    1.0GB   ", true},
        {0, 512 * kMiB, 0, "", false},
    };
    TempDir dest;
    for (const Case& c : cases) {
        auto record = NewRecord(dest.path());
        record->job_monitor.ulEstBytesDisk = c.estimated;
        record->job_monitor.ulXferBytesDisk = c.transferred;
        record->job_monitor.ulJobStatus = c.volumeStatus;
        Printed p = Capture([&] {
            Displayer::init(1, record.get());
            Displayer::show_backup_progress();
            return 0;
        });
        SCOPED_TRACE(c.start);
        if (c.start.empty()) {
            EXPECT_EQ("", p.out);
            continue;
        }
        EXPECT_EQ(0u, p.out.find(c.start)) << p.out;
        EXPECT_TRUE(Has(p.out, "/dev/sda1")) << p.out;
        if (c.newline) {
            EXPECT_TRUE(Has(p.out, "   00:00:00\t")) << p.out;
            EXPECT_EQ("\r\n", p.out.substr(p.out.size() - 2));
        } else {
            EXPECT_EQ('\r', p.out.back());
            EXPECT_FALSE(Has(p.out, "\n"));
        }
    }
}

// The percent comes from the argument, while the sizes come from the record. Below 100 the line
// ends with "\r"; at 100 it shows the estimate as processed and ends with "\n".
TEST(Displayer, RestoreProgress) {
    TempDir dest;
    auto record = NewRecord(dest.path());
    Printed p = Capture([&] {
        Displayer::init(2, record.get());
        Displayer::show_restore_progress(42);
        return 0;
    });
    EXPECT_EQ(0u, p.out.find(" 42%     1.0GB  512.0MB   ")) << p.out;
    EXPECT_EQ('\r', p.out.back());
    p = Capture([&] {
        Displayer::init(2, record.get());
        Displayer::show_restore_progress(100);
        return 0;
    });
    EXPECT_EQ(0u, p.out.find("100%     1.0GB    1.0GB   ")) << p.out;
    EXPECT_EQ('\n', p.out.back());
}

// Returns the number of running jobs: status 5 counts as one, and status 1 counts none and prints
// no job table. Message type 3 turns the size line into the red warning; after clean_msg_type it
// is the plain estimate line.
TEST(Displayer, JobStatisticsAndEstimatedSize) {
    TempDir dest;
    auto record = NewRecord(dest.path());
    Printed p = Capture([&] {
        Displayer::init(1, record.get());
        return Displayer::showjobs_statistics();
    });
    EXPECT_EQ(1, p.rc);
    std::string out = Plain(p.out);
    EXPECT_TRUE(Has(out, "Running        \t Job(s) :   1\nSuspending     \t Job(s) :   0\n")) << out;
    EXPECT_TRUE(Has(out, "1\t incremental backup\t Running        \t \n")) << out;

    record->usJobStatus = 1;
    p = Capture([&] {
        Displayer::init(1, record.get());
        return Displayer::showjobs_statistics();
    });
    EXPECT_EQ(0, p.rc);
    EXPECT_TRUE(Has(p.out, "Job(s) :   0\n")) << p.out;
    EXPECT_FALSE(Has(p.out, "Job ID")) << p.out;

    p = Capture([&] {
        Displayer::init(1, record.get());
        Displayer::set_msg_type(3);
        Displayer::show_EstimatedSessionSize();
        Displayer::clean_msg_type();
        Displayer::show_EstimatedSessionSize();
        return 0;
    });
    EXPECT_EQ(std::string(COLOR_RED) + "###  Estimated Session Size\t: 3.0GB > Destination Available Size.  Exit!  " +
                  COLOR_NORMAL + "\n\nSession Size\t: 3.0GB (Estimated)\n\n",
              p.out);
}

// The child checks that the caller's buffer still starts with its two blanks, so the trimming was
// done on a copy.
TEST(Displayer, DestinationLines) {
    TempDir dest;
    auto record = NewRecord(dest.path());
    // The restore view names the path it was given, trimmed, without
    // changing the caller's text.
    char path[64];
    snprintf(path, sizeof path, "  %s  ", dest.path().c_str());
    Printed p = Capture([&] {
        Displayer::init(2, record.get());
        Displayer::show_destination_info(path);
        return strncmp(path, "  /", 3) == 0 ? 0 : 1;
    });
    EXPECT_EQ(0, p.rc) << "the caller's path was changed";
    EXPECT_EQ(0u, p.out.find("Destination\t: " + dest.path() + " (Size: ")) << p.out;
    EXPECT_EQ("\n\n", p.out.substr(p.out.size() - 2));
    // A path without a file system behind it: the error line, zero sizes.
    p = Capture([&] {
        Displayer::init(1, record.get());
        Displayer::show_destination_info(const_cast<char*>("/no/such/dir"));
        return 0;
    });
    EXPECT_TRUE(Has(p.out, " GetFileSystemSize(location:/no/such/dir) return error!Error=1\n")) << p.out;
    EXPECT_TRUE(Has(p.out, "Destination\t: 10.0.0.5:/exp \n\t\t  Size: 0  B    \t Used: 0  B    \t Available: 0  B    \n"))
        << p.out;
}

// Only usJobType and job_monitor.ulJobStatus may change: both are copied back from the saved
// record before the byte compare. After exit the getters give 255 and the setters -1.
TEST(Displayer, SettersWriteOnlyTheirFields) {
    TempDir dest;
    auto record = NewRecord(dest.path());
    auto before = std::make_unique<RECOVERYPOINT_MONITOR>(*record);
    Printed p = Capture([&] {
        Displayer::init(1, record.get());
        if (Displayer::set_job_type(3) != 0 || Displayer::set_vol_status(2) != 0) return 1;
        if (Displayer::get_job_type() != 3 || Displayer::get_vol_status() != 2) return 2;
        if (Displayer::get_job_status() != 5) return 3;
        Displayer::show_session_info();
        Displayer::show_backup_progress();
        Displayer::showjobs_statistics();
        Displayer::exit();
        auto after = std::make_unique<RECOVERYPOINT_MONITOR>(*record);
        after->usJobType = before->usJobType;
        after->job_monitor.ulJobStatus = before->job_monitor.ulJobStatus;
        if (memcmp(before.get(), after.get(), sizeof *before) != 0) return 4;
        // exit lets go of the record: nothing to show or set any more.
        if (Displayer::get_job_status() != 255 || Displayer::set_vol_status(1) != -1) return 5;
        return 0;
    });
    EXPECT_EQ(0, p.rc);
}

// Without a record the getters give 255 and the setters -1. No progress line or percent is
// printed, session info prints only its error line, and statistics and exit both return 0.
TEST(Displayer, WithoutARecord) {
    Printed p = Capture([&] {
        Displayer::init(1, nullptr);
        if (Displayer::get_job_status() != 255 || Displayer::get_job_type() != 255) return 1;
        if (Displayer::get_vol_status() != 255) return 2;
        if (Displayer::set_job_type(3) != -1 || Displayer::set_vol_status(1) != -1) return 3;
        Displayer::show_session_info();
        Displayer::show_backup_progress();
        Displayer::show_restore_progress(50);
        Displayer::show_EstimatedSessionSize();
        if (Displayer::showjobs_statistics() != 0) return 4;
        return Displayer::exit();
    });
    EXPECT_EQ(0, p.rc);
    std::string out = Plain(p.out);
    EXPECT_TRUE(Has(out, "###  Session Information   \n Show Volume Info error!     \n")) << out;
    EXPECT_FALSE(Has(out, "%")) << out;
}

// Every text is filled to its size with no terminator, and the volume count is far past the array.
// Exactly 256 full-length F runs, and none longer, show that each field is printed only up to its
// size and that the count is cut to 256. The disk name stops at 256 characters.
TEST(Displayer, UnterminatedTextsAndTooManyVolumes) {
    TempDir dest;
    auto record = NewRecord(dest.path());
    memset(record->session_location, 'S', sizeof record->session_location);
    memset(record->config.algo, 'G', sizeof record->config.algo);
    memset(record->job_monitor.wszDiskName, 'D', sizeof record->job_monitor.wszDiskName);
    for (ZELVolumeImage& v : record->vol_image) {
        memset(v.volumeName, 'N', sizeof v.volumeName);
        memset(v.volumeFstype, 'F', sizeof v.volumeFstype);
        memset(v.volumeDevice, 'V', sizeof v.volumeDevice);
    }
    record->vol_num = 1000;
    Printed p = Capture([&] {
        Displayer::init(1, record.get());
        Displayer::show_session_info();
        Displayer::show_backup_progress();
        Displayer::exit();
        return 0;
    });
    ASSERT_EQ(0, p.rc);
    EXPECT_EQ(256, Count(p.out, std::string(sizeof record->vol_image[0].volumeFstype, 'F')));
    EXPECT_FALSE(Has(p.out, std::string(sizeof record->vol_image[0].volumeFstype + 1, 'F')));
    EXPECT_TRUE(Has(p.out, "Destination\t: " + std::string(sizeof record->session_location, 'S') + " \n"));
    EXPECT_TRUE(Has(p.out, "Algorithm=" + std::string(128, 'G') + "  \n"));
    EXPECT_TRUE(Has(p.out, "     " + std::string(256, 'D') + "\r"));
    EXPECT_FALSE(Has(p.out, std::string(257, 'D')));
}

// In the backup view, status 1 prints the success line and then the destination. In the restore
// view, status 3 prints a single newline.
TEST(Displayer, StatisticsAtExit) {
    TempDir dest;
    auto record = NewRecord(dest.path());
    record->job_monitor.ulJobStatus = 1;
    Printed p = Capture([&] {
        Displayer::init(1, record.get());
        return Displayer::exit();
    });
    std::string out = Plain(p.out);
    EXPECT_EQ(0u, out.find("\nAll volumes finished successfully. \nDestination\t: 10.0.0.5:/exp \n")) << out;
    record->job_monitor.ulJobStatus = 3;
    p = Capture([&] {
        Displayer::init(2, record.get());
        return Displayer::exit();
    });
    EXPECT_EQ("\n", p.out);
}

}  // namespace test_displayer
