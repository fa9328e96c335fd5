// S3-backed destination flags through extended attributes.

#include "s3common.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "zellog.h"
#include "zelsvc.h"

namespace {

constexpr const char kBackendAttr[] = "user.zov_get_fs_backend";
constexpr const char kBackendS3[] = "zov.s3";
constexpr const char kErrorFlagAttr[] = "user.zov_error_flag_file";
constexpr const char kFileStatusAttr[] = "user.zov_check_file_status";
constexpr const char kErrorFlagName[] = ".err_flag";
constexpr int kBusy = -16;
constexpr int RETRY_TIMES = 300;
constexpr unsigned kPauseSeconds = 2;
constexpr size_t kValueSize = 32;

void SleepSeconds(unsigned seconds) {
    struct timespec left = {(time_t)seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void (*gPause)(unsigned) = SleepSeconds;

// The calls of this file, local or through the remote I/O back-end; each
// returns the error number of a failure through err.
ssize_t GetAttr(const std::string& path, const char* name, char* value, size_t size, int& err) {
    ssize_t n;
    if (zelsvc_enabled()) {
        n = _cswrap_getxattr(ZELSVC_AT, path.c_str(), name, value, size);
        if (n < 0) err = _cswrap__errno(ZELSVC_AT, -1);
    } else {
        n = getxattr(path.c_str(), name, value, size);
        if (n < 0) err = errno;
    }
    return n;
}

int SetAttr(const std::string& path, const char* name, const void* value, size_t size, int flags, int& err) {
    int rc;
    if (zelsvc_enabled()) {
        rc = _cswrap_setxattr(ZELSVC_AT, path.c_str(), name, value, size, flags);
        if (rc != 0) err = _cswrap__errno(ZELSVC_AT, -1);
    } else {
        rc = setxattr(path.c_str(), name, value, size, flags);
        if (rc != 0) err = errno;
    }
    return rc;
}

int CreateEmpty(const std::string& path, int& err) {
    if (zelsvc_enabled()) {
        int fd = _cswrap_open(ZELSVC_AT, path.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) {
            err = _cswrap__errno(ZELSVC_AT, -1);
            return -1;
        }
        _cswrap_close(ZELSVC_AT, fd);
        return 0;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    close(fd);
    return 0;
}

int Remove(const std::string& path, int& err) {
    int rc;
    if (zelsvc_enabled()) {
        rc = _cswrap_remove(ZELSVC_AT, path.c_str());
        if (rc != 0) err = _cswrap__errno(ZELSVC_AT, -1);
    } else {
        rc = remove(path.c_str());
        if (rc != 0) err = errno;
    }
    return rc;
}

std::string ErrorFlagFile(const char* dir) { return std::string(dir) + "/" + kErrorFlagName; }

// One poll of a status attribute. Reads until the value is no longer busy,
// at most `max` values looked at, pausing after each busy one.
struct PollResult {
    int value = 0;         // the last value looked at
    int reads = 0;         // values taken (the counter)
    bool failed = false;   // the last read failed
    int err = 0;           // its error number
};

PollResult PollStatus(const char* fn, const std::string& path, const char* attr, int max, int level,
                      const char* format) {
    PollResult poll;
    for (;;) {
        char value[kValueSize];
        ssize_t n = GetAttr(path, attr, value, kValueSize - 1, poll.err);
        if (n < 0) {
            poll.failed = true;
            break;
        }
        value[n] = '\0';  // each read stands alone
        if (poll.reads++ >= max) break;
        ZEL_LOG(level, format, fn, path.c_str(), value);
        poll.value = atoi(value);
        if (poll.value != kBusy) break;
        gPause(kPauseSeconds);
    }
    return poll;
}

}  // namespace

void SetS3PollPause(void (*pause)(unsigned seconds)) { gPause = pause ? pause : SleepSeconds; }

extern "C" {

int IsS3Destination(const char* pDir) {
    if (!pDir) return 0;
    char value[kValueSize] = {};
    int err = 0;
    ssize_t n = GetAttr(pDir, kBackendAttr, value, kValueSize - 1, err);
    if (n <= 0) {
        ZEL_LOG(4, "%s: Not S3 destination or failed to get destination extended attribute(%s)(%s).\n", __func__,
                pDir, strerror(err));
        return 0;
    }
    value[n] = '\0';
    if (strcasecmp(value, kBackendS3) != 0) return 0;
    ZEL_LOG(4, "%s: It is S3 destination.\n", __func__);
    return 1;
}

int CreateS3ErrorFile(const char* pDir) {
    if (!IsS3Destination(pDir)) return 0;
    std::string file = ErrorFlagFile(pDir);
    int err = 0;
    if (CreateEmpty(file, err) != 0) {
        ZEL_LOG(0, "%s: Failed to create file %s(%d:%s).\n", __func__, file.c_str(), err, strerror(err));
        return -1;
    }
    const char zero = 0;
    if (SetAttr(file, kErrorFlagAttr, &zero, 1, XATTR_CREATE, err) != 0) {
        ZEL_LOG(0, "%s: Failed to set extended attribute for file %s(%d:%s).\n", __func__, file.c_str(), err,
                strerror(err));
        return -1;
    }
    return 0;
}

int CheckS3ErrorFile(const char* pDir) {
    if (!IsS3Destination(pDir)) return 0;
    std::string file = ErrorFlagFile(pDir);
    PollResult poll = PollStatus(__func__, file, kErrorFlagAttr, RETRY_TIMES, 4,
                                 "%s: Get extended attribute for file %s(%s).\n");
    int result = poll.value;
    if (poll.failed) {
        ZEL_LOG(0, "%s: Failed to get S3 error file %s attribute(%d:%s).\n", __func__, file.c_str(), poll.err,
                strerror(poll.err));
        result = poll.err;
    }
    if (poll.reads >= RETRY_TIMES) ZEL_LOG(0, "%s: Failed due to 600sec time out.\n", __func__);
    return result;
}

int DeleteS3ErrorFile(const char* pDir) {
    if (!IsS3Destination(pDir)) return 0;
    std::string file = ErrorFlagFile(pDir);
    int err = 0;
    if (Remove(file, err) != 0) {
        ZEL_LOG(0, "%s: Failed to delete S3 error file %s(%d:%s).\n", __func__, file.c_str(), err, strerror(err));
        return err;
    }
    return 0;
}

int CheckS3FileStatus(const char* pDir, int retryTimes) {
    if (!IsS3Destination(pDir)) return 0;
    int max = retryTimes > 0 ? retryTimes : RETRY_TIMES;
    PollResult poll = PollStatus(__func__, pDir, kFileStatusAttr, max, 3, "%s: Get file status for file %s(%s).\n");
    int result = poll.value;
    if (poll.failed) {
        ZEL_LOG(0, "%s: Failed to get S3 file %s status(%d:%s).\n", __func__, pDir, poll.err, strerror(poll.err));
        result = -1;
    }
    if (poll.reads >= max) ZEL_LOG(0, "%s: Failed due to time out(%d).\n", __func__, max);
    return result;
}

}  // extern "C"
