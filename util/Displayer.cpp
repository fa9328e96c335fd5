// The console view of a running job, read from the job monitor.

#include "Displayer.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "morwen.h"
#include "zellog.h"
#include "zelmount.h"
#include "zelshm.h"
#include "zeltext.h"

PRECOVERYPOINT_MONITOR Displayer::pRecoveryPointMonitor = nullptr;
PJOB_MONITOR Displayer::pMonitor = nullptr;
int Displayer::displayer_flag = 0;
int Displayer::msg_type = 1;

namespace {

constexpr int kBackupView = 1;
constexpr int kRestoreView = 2;
constexpr int kNoSpaceMessage = 3;
constexpr USHORT kJobRunning = 5;
constexpr unsigned kNoRecord = 255;
constexpr char kProgressLine[] = "%3d%%  %8s %8s   %-8s   %-8s\t%8s     %-8s\r";

// True while the record is a segment that init(flag) attached itself.
bool gAttachedSegment = false;

// A text field of the record: up to its terminator, never beyond its end
// (the writer may leave it unterminated).
template <size_t N>
std::string Field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\n\r\f\v";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The size texts come from one static buffer: each is copied at once.
std::string Human(UINT64 bytes) { return ConvertBytesToHumanReadable(bytes, nullptr); }

void DetachOwnSegment() {
    if (gAttachedSegment && Displayer::pRecoveryPointMonitor) DetachSHM(Displayer::pRecoveryPointMonitor);
    gAttachedSegment = false;
}

// What the progress line shows of the current volume.
struct Progress {
    std::string total, processed, elapsed, speed, volume;
    UINT64 estimated = 0, transferred = 0;
    UINT32 volumeStatus = 0;
    time_t start = 0;
};

Progress ReadProgress(const JOB_MONITOR& m) {
    Progress p;
    p.estimated = m.ulEstBytesDisk;
    p.transferred = m.ulXferBytesDisk;
    p.volumeStatus = m.ulJobStatus;
    p.start = static_cast<time_t>(m.ulBackupStartTime);
    p.total = Human(p.estimated);
    p.processed = Human(p.transferred);
    p.elapsed = GetElapsedTime(p.start);
    p.speed = GetTotalSpeed(p.start, m.ulXferBytesJob);
    p.volume = Field(m.wszDiskName);
    return p;
}

bool VolumeEnded(UINT32 status) { return status == 1 || status == 2 || status == 3; }

void PrintProgress(const Progress& p, int percent, const std::string& processed, const std::string& remaining) {
    printf(kProgressLine, percent, p.total.c_str(), processed.c_str(), p.elapsed.c_str(), remaining.c_str(),
           p.speed.c_str(), p.volume.c_str());
}

void PrintFinished(const Progress& p, int percent) {
    PrintProgress(p, percent, p.total, "00:00:00");
    printf("\n");
}

// The destination line: label is what it names, sizes are those of path.
void ShowDestination(const std::string& label, const std::string& path, bool backupView) {
    FileSystemSize sizes = {};
    int rc = GetFileSystemSize(path.c_str(), &sizes, 0);
    if (rc != 0) {
        printf(" GetFileSystemSize(location:%s) return error!Error=%d\n", path.c_str(), rc);
        sizes = FileSystemSize{};
    }
    std::string total = Human(sizes.totalSizeInByte);
    std::string used = Human(sizes.usedSizeInByte);
    std::string available = Human(sizes.freeSizeInByte);
    if (backupView) {
        printf("Destination\t: %s \n", Trimmed(label).c_str());
        printf("\t\t  Size: %-8s\t Used: %-8s\t Available: %-8s\n", total.c_str(), used.c_str(), available.c_str());
    } else {
        printf("Destination\t: %s (Size: %-8s\tUsed: %-8s\tAvailable: %-8s)\n", Trimmed(label).c_str(), total.c_str(),
               used.c_str(), available.c_str());
        printf("\n\n");
    }
}

void ShowEncryption(const ZELRecoveryPointConfig& config) {
    if (config.hashLen == 0) {
        printf("Encryption\t: %s  \n", "Disabled");
        return;
    }
    printf("Encryption\t: Enabled\t\tAlgorithm=");
    std::string algo = Field(config.algo);
    if (!algo.empty()) {
        printf("%-10s  \n", algo.c_str());
    } else {
        const char* name = ZELGetEncryptAlgoName(ZELGetDefaultEncryptAlgo());
        printf("%-10s (Default) \n", name ? name : "");
    }
}

void ShowVolumes(const RECOVERYPOINT_MONITOR& record) {
    printf("%s###  Volumes List  %s\n", COLOR_GREEN, COLOR_NORMAL);
    printf("%sMount Point\t\tFilesystem\tDevice Name %s\n", COLOR_GREEN, COLOR_NORMAL);
    UINT32 count = record.vol_num;
    if (count > RECOVERYPOINT_MONITOR_MAX_VOLUMES) count = RECOVERYPOINT_MONITOR_MAX_VOLUMES;
    for (UINT32 i = 0; i < count; ++i) {
        const ZELVolumeImage& volume = record.vol_image[i];
        printf("%-20s\t %-10s\t %s\n", Field(volume.volumeName).c_str(), Field(volume.volumeFstype).c_str(),
               Field(volume.volumeDevice).c_str());
    }
    printf("\n");
}

const char* JobTypeText(USHORT type) {
    switch (type) {
    case 2: return "restore";
    case 3: return "full backup";
    case 4: return "incremental backup";
    case 5: return "verify backup";
    default: return "";
    }
}

}  // namespace

Displayer::Displayer() : interval(0), type(1) {}

Displayer::~Displayer() {}

int Displayer::init(int flag) {
    DetachOwnSegment();
    pRecoveryPointMonitor = nullptr;
    pMonitor = nullptr;
    displayer_flag = flag;
    void* segment = AttachSHM(RECOVERYPOINT_MONITOR_SIZE, 0);
    if (!segment) {
        ZEL_LOG(3, "Displayer: no job monitor to show.\n");
        return -1;
    }
    gAttachedSegment = true;
    pRecoveryPointMonitor = static_cast<PRECOVERYPOINT_MONITOR>(segment);
    pMonitor = &pRecoveryPointMonitor->job_monitor;
    msg_type = 1;
    return 0;
}

int Displayer::init(int flag, PRECOVERYPOINT_MONITOR pRecoveryPoint) {
    DetachOwnSegment();
    pRecoveryPointMonitor = nullptr;
    pMonitor = nullptr;
    displayer_flag = flag;
    signal(SIGALRM, SIG_IGN);
    alarm(1);
    if (pRecoveryPoint) {
        pRecoveryPointMonitor = pRecoveryPoint;
        pMonitor = &pRecoveryPoint->job_monitor;
    }
    return 0;
}

int Displayer::exit() {
    if (displayer_flag == kBackupView) show_backup_statistic();
    else if (displayer_flag == kRestoreView) show_restore_statistic();
    displayer_flag = 0;
    if (pRecoveryPointMonitor) {
        pMonitor = nullptr;
        DetachOwnSegment();
        pRecoveryPointMonitor = nullptr;
    }
    gAttachedSegment = false;
    msg_type = 1;
    return 0;
}

void Displayer::sig_alarm_expire(int) {
    struct sigaction action = {};
    action.sa_handler = &Displayer::sig_alarm_expire;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(1);
}

void Displayer::set_msg_type(int newType) { msg_type = newType; }

void Displayer::clean_msg_type() { msg_type = 1; }

USHORT Displayer::get_job_status() {
    return pRecoveryPointMonitor ? pRecoveryPointMonitor->usJobStatus : static_cast<USHORT>(kNoRecord);
}

USHORT Displayer::get_job_type() {
    return pRecoveryPointMonitor ? pRecoveryPointMonitor->usJobType : static_cast<USHORT>(kNoRecord);
}

INT32 Displayer::set_job_type(USHORT job_type) {
    if (!pRecoveryPointMonitor) return -1;
    pRecoveryPointMonitor->usJobType = job_type;
    return 0;
}

ULONG Displayer::get_vol_status() { return pMonitor ? pMonitor->ulJobStatus : kNoRecord; }

INT32 Displayer::set_vol_status(UINT32 status) {
    if (!pMonitor) return -1;
    pMonitor->ulJobStatus = status;
    return 0;
}

void Displayer::skip_one_line() { printf("\n"); }

void Displayer::show_backup_header() {
    printf("%s   %%  Total    Processed  Time Used  Remaining\tSpeed(/min)  Volume%s\n", COLOR_GREEN, COLOR_NORMAL);
}

void Displayer::show_session_info() {
    printf("%s###  Session Information   %s\n", COLOR_GREEN, COLOR_NORMAL);
    if (!pRecoveryPointMonitor) {
        printf("%s Show Volume Info error!     %s\n", COLOR_RED, COLOR_NORMAL);
        fflush(stdout);
        return;
    }
    const RECOVERYPOINT_MONITOR& record = *pRecoveryPointMonitor;
    UINT32 level = record.config.compressLevel;
    if (level != 0) printf("Compression\t: %s\t\tLevel=%-10d  \n", "Enabled", static_cast<int>(level));
    else printf("Compression\t: %s \t\n", "Disabled");
    ShowEncryption(record.config);
    if (displayer_flag == kBackupView) {
        std::string destination = Field(record.destination);
        ShowDestination(Field(record.session_location), destination, true);
        show_EstimatedSessionSize();
    }
    ShowVolumes(record);
    show_backup_header();
    fflush(stdout);
}

void Displayer::show_destination_info(char* path) {
    std::string where = path ? std::string(path) : std::string();
    bool backupView = displayer_flag == kBackupView;
    std::string label = backupView && pRecoveryPointMonitor ? Field(pRecoveryPointMonitor->session_location) : where;
    ShowDestination(label, Trimmed(where), backupView);
}

void Displayer::show_EstimatedSessionSize() {
    if (!pRecoveryPointMonitor) return;
    std::string size = Human(pRecoveryPointMonitor->ullEstimatedSessionSize);
    if (msg_type == kNoSpaceMessage) {
        printf("%s###  Estimated Session Size\t: %s > Destination Available Size.  Exit!  %s\n", COLOR_RED,
               size.c_str(), COLOR_NORMAL);
    } else {
        printf("Session Size\t: %s (Estimated)\n", size.c_str());
    }
    printf("\n");
}

void Displayer::show_backup_progress() {
    if (!pMonitor) return;
    Progress p = ReadProgress(*pMonitor);
    if (VolumeEnded(p.volumeStatus)) {
        PrintFinished(p, 100);
    } else if (p.estimated != 0) {
        int percent = static_cast<int>(p.transferred * 100 / p.estimated);
        std::string remaining = GetRemainTime(p.start, p.estimated, p.transferred);
        PrintProgress(p, percent, p.processed, remaining);
    }
    fflush(stdout);
}

void Displayer::show_restore_progress(int progress) {
    if (!pMonitor) return;
    Progress p = ReadProgress(*pMonitor);
    if (progress != 100 && p.volumeStatus != 1) {
        std::string remaining = GetRemainTime(p.start, p.estimated, p.transferred);
        PrintProgress(p, progress, p.processed, remaining);
    } else {
        PrintFinished(p, progress);
    }
    fflush(stdout);
}

void Displayer::show_backup_statistic() {
    printf("\n");
    if (pMonitor && pMonitor->ulJobStatus == 1) {
        printf("%sAll volumes finished successfully. %s\n", COLOR_GREEN, COLOR_NORMAL);
    }
    if (pRecoveryPointMonitor) {
        std::string path = displayer_flag == kBackupView ? Field(pRecoveryPointMonitor->destination)
                                                         : Field(pRecoveryPointMonitor->session_location);
        show_destination_info(path.data());
    }
    fflush(stdout);
}

void Displayer::show_restore_statistic() { printf("\n"); }

int Displayer::showjobs_statistics() {
    int running = get_job_status() == kJobRunning ? 1 : 0;
    printf("\n");
    printf("%s###  Job Statistics   %s\n", COLOR_GREEN, COLOR_NORMAL);
    printf("%-15s\t Job(s) :   %d\n", "Running", running);
    printf("%-15s\t Job(s) :   %d\n", "Suspending", 0);
    printf("\n");
    if (running) {
        printf("%sJob ID\t Job Type\t Job Status\t%s\n", COLOR_GREEN, COLOR_NORMAL);
        printf("%d\t %-10s\t %-15s\t \n", 1, JobTypeText(get_job_type()), "Running");
        printf("\n\n");
    }
    fflush(stdout);
    return running;
}
