// The job-result file: 105-byte records appended by the backup program and
// consumed by the agent (whose x86-64 build reads what the i386 program
// wrote; the record is packed and little-endian in both).

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trovcpp/safe_open.h"
#include "trovcpp/unique_fd.h"
#include "zelfilehelp.h"
#include "zeljobstate.h"
#include "zellog.h"

namespace {

constexpr ssize_t kRecordSize = sizeof(JOB_RESULT);
static_assert(kRecordSize == 105);

}  // namespace

extern "C" {

int create_job_result(const char* file, JOB_RESULT* jobRes) {
    if (!file || !jobRes) return -1;
    // The work directory may be /tmp: no links, plain files only.
    trov::UniqueFd fd(trov::OpenRegularFile(file, O_RDWR | O_CREAT | O_APPEND, 0666));
    if (fd && trov::HasOtherNames(fd.get())) {
        // A second name may be a link planted to a file elsewhere.
        fd.reset();
        errno = EMLINK;
    }
    if (!fd) {
        ZEL_LOG(0, "%s: open(%s) failed: %s[%d].\n", __func__, file, strerror(errno), errno);
        return -1;
    }
    trov::GiveToDirectoryOwner(fd.get(), file);
    ssize_t written = writen(fd.get(), jobRes, kRecordSize, 0);
    if (fd.close() != 0 && written == kRecordSize) written = -1;
    if (written != kRecordSize) {
        ZEL_LOG(0, "%s: writen(%s) return:%d, not equal expected:%d.\n", __func__, file, static_cast<int>(written),
                static_cast<int>(kRecordSize));
        return -1;
    }
    return 0;
}

int read_job_result(const char* file, JOB_RESULT* jobRes) {
    if (!file || !jobRes) return -1;
    struct stat st;
    if (lstat(file, &st) != 0 && errno == ENOENT) {
        ZEL_LOG(0, "%s: file(%s) is not exist.\n", __func__, file);
        return 0;
    }
    trov::UniqueFd fd(trov::OpenRegularFile(file, O_RDWR));
    if (fd && trov::HasOtherNames(fd.get())) {
        // Emptying it would empty its other names too.
        fd.reset();
        errno = EMLINK;
    }
    if (!fd) {
        ZEL_LOG(0, "%s: open(%s) failed: %s[%d].\n", __func__, file, strerror(errno), errno);
        return -1;
    }
    ssize_t got = readn(fd.get(), jobRes, kRecordSize, 0);
    if (ftruncate(fd.get(), 0) != 0) ZEL_LOG(0, "%s: truncate(%s) failed: %d.\n", __func__, file, errno);
    fd.close();
    unlink(file);
    if (got != kRecordSize) {
        ZEL_LOG(0, "%s: readn(%s) return:%d, not equal expected:%d.\n", __func__, file, static_cast<int>(got),
                static_cast<int>(kRecordSize));
        return -1;
    }
    return 0;
}

}  // extern "C"
