// The activity log and the machine-check output: text files that several
// processes append to and consume, each access under a lockf() lock taken
// without waiting, 6 attempts 1 second apart.

#include "agentactivitylog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "trovcpp/safe_open.h"
#include "trovcpp/unique_fd.h"
#include "zelfilehelp.h"
#include "zellog.h"
#include "zeltext.h"

namespace {

constexpr int kLockAttempts = 6;
constexpr unsigned kLockPauseMs = 1000;
// A file consumed and removed by a reader while we waited for its lock is
// opened anew; this bounds how often in a row.
constexpr int kReopenLimit = 64;
constexpr size_t kLineMax = 1122;             // characters of one written line
constexpr size_t kActivityBuffer = 32768;     // one hand-over, NUL included
constexpr off_t kCheckMachineLimit = 0x31FFF; // file size + 1 above this is refused
constexpr size_t kMessageMax = sizeof(AgentActivityLog{}.message) - 1;

bool PwriteAll(int fd, const char* data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

// Reads from offset until size bytes arrived or the file ends; the number
// of bytes read, or -1.
ssize_t PreadFull(int fd, char* data, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, data + done, size - done, offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

// Appends data to file under the lock. 0, -1 (open or write failure), -2.
int AppendLocked(const char* file, std::string_view data) {
    if (!file) return -1;
    int attempt = 0;
    int reopened = 0;
    for (;;) {
        trov::UniqueFd fd(trov::OpenRegularFile(file, O_RDWR | O_CREAT | O_APPEND, 0666));
        if (!fd) return -1;
        // A second name may be a link planted to a file elsewhere.
        if (trov::HasOtherNames(fd.get())) return -1;
        trov::GiveToDirectoryOwner(fd.get(), file);
        if (lockf(fd.get(), F_TLOCK, 0) != 0) {
            fd.reset();
            if (++attempt >= kLockAttempts) return -2;
            msleep(kLockPauseMs);
            continue;
        }
        // A reader may have consumed and removed the file between our open
        // and our lock; a line written now would be lost with it.
        if (!trov::StillNamedBy(fd.get(), file)) {
            if (++reopened > kReopenLimit) return -2;
            continue;
        }
        ssize_t size = static_cast<ssize_t>(data.size());
        return writen(fd.get(), data.data(), size, 0) == size ? 0 : -1;
    }
}

// Opens file for consuming and locks it. 1 with fd set; 0 when the file does
// not exist; -1 when it cannot be opened or is not a plain regular file of
// one name; -2 when it was never locked.
int OpenLockedForConsuming(const char* func, const char* file, trov::UniqueFd& out) {
    for (int reopened = 0; reopened <= kReopenLimit; ++reopened) {
        trov::UniqueFd fd(trov::OpenRegularFile(file, O_RDWR));
        if (!fd) {
            if (errno == ENOENT) return 0;
            if (errno == ELOOP || errno == EINVAL || errno == EISDIR) {
                ZEL_LOG(0, "%s: %s is not a regular file, not read.\n", func, file);
            }
            return -1;
        }
        int attempt = 1;
        while (lockf(fd.get(), F_TLOCK, 0) != 0) {
            if (attempt++ >= kLockAttempts) return -2;
            msleep(kLockPauseMs);
        }
        // Consumed by another reader while we waited: look again.
        if (!trov::StillNamedBy(fd.get(), file)) continue;
        if (trov::HasOtherNames(fd.get())) {
            ZEL_LOG(0, "%s: %s has other names, not read.\n", func, file);
            return -1;
        }
        out = std::move(fd);
        return 1;
    }
    return 0;
}

// Hands text over in a new malloc'ed buffer with its NUL. 0, or -errno.
int HandOver(std::string_view text, char** buf, int* len) {
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (!copy) return -ENOMEM;
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    *buf = copy;
    *len = static_cast<int>(text.size() + 1);
    return 0;
}

// Empties and removes a consumed file while its lock is held.
void RemoveConsumed(int fd, const char* file) {
    if (ftruncate(fd, 0) != 0) ZEL_LOG(0, "%s: truncate(%s) failed: %d.\n", __func__, file, errno);
    unlink(file);
}

// Drops the first cut bytes of the file, keeping the rest at its start.
bool DropHead(int fd, off_t cut) {
    char chunk[65536];
    off_t from = cut;
    off_t to = 0;
    for (;;) {
        ssize_t n = PreadFull(fd, chunk, sizeof chunk, from);
        if (n < 0) return false;
        if (n == 0) break;
        if (!PwriteAll(fd, chunk, n, to)) return false;
        from += n;
        to += n;
    }
    return ftruncate(fd, to) == 0;
}

// Where one hand-over of text ends: after its last whole line, or at the
// cap when not even one line fits.
size_t HandOverEnd(std::string_view text, size_t cap) {
    if (text.size() <= cap) return text.size();
    size_t newline = text.substr(0, cap).rfind('\n');
    return newline == std::string_view::npos ? cap : newline + 1;
}

// Reads the whole locked file. false on a read error.
bool ReadWhole(int fd, std::string& text) {
    text.clear();
    char chunk[65536];
    for (off_t offset = 0;;) {
        ssize_t n = PreadFull(fd, chunk, sizeof chunk, offset);
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(chunk, n);
        offset += n;
    }
}

bool SameFile(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// One line of activity-log text: a record when it is valid.
bool ParseLine(std::string_view line, AgentActivityLog& rec) {
    size_t typeEnd = line.find(' ');
    if (typeEnd == std::string_view::npos) return false;
    std::string typeField(line.substr(0, typeEnd));
    int type = atoi(typeField.c_str());
    if (type == 0) return false;
    size_t codeStart = typeEnd + 1;
    size_t codeEnd = line.find(' ', codeStart);
    if (codeEnd == std::string_view::npos) return false;
    std::string codeField(line.substr(codeStart, codeEnd - codeStart));
    int code = atoi(codeField.c_str());
    if (code == 0 && (codeField.empty() || codeField[0] != '0')) return false;
    std::string_view message = line.substr(codeEnd + 1);
    if (message.empty()) return false;
    memset(&rec, 0, sizeof rec);
    rec.type = static_cast<UINT32>(type);
    rec.errorCode = static_cast<UINT32>(code);
    size_t n = std::min(message.size(), kMessageMax);
    memcpy(rec.message, message.data(), n);
    return true;
}

}  // namespace

extern "C" {

int write_activity_log_file2(const char* file, ActivityLogType type, int errorCode,
                             const char* message) {
    char line[kLineMax + 2] = {};
    snprintf(line, kLineMax + 1, "%d %d %s", static_cast<int>(type), errorCode, message ? message : "");
    std::string text(line);
    text += '\n';
    return AppendLocked(file, text);
}

int write_activity_log_file(const char* file, const char* text) {
    std::string data(text ? text : "");
    data += '\n';
    return AppendLocked(file, data);
}

int read_activity_log_file(const char* file, char** buf, int* len) {
    if (!buf || !len) return -1;
    trov::UniqueFd fd;
    int rc = OpenLockedForConsuming(__func__, file, fd);
    if (rc <= 0) return rc;

    // One byte more than a hand-over holds tells whether the file goes on.
    std::string text(kActivityBuffer, '\0');
    ssize_t got = PreadFull(fd.get(), text.data(), text.size(), 0);
    if (got < 0) return -3;
    text.resize(got);
    size_t end = HandOverEnd(text, kActivityBuffer - 1);
    bool whole = end == text.size() && static_cast<size_t>(got) < kActivityBuffer;

    char* out = nullptr;
    int outLen = 0;
    rc = HandOver(std::string_view(text).substr(0, end), &out, &outLen);
    if (rc != 0) return rc;
    if (whole) {
        RemoveConsumed(fd.get(), file);
    } else if (!DropHead(fd.get(), static_cast<off_t>(end))) {
        ZEL_LOG(0, "%s: failed to keep the rest of %s: %d.\n", __func__, file, errno);
        free(out);
        return -3;
    }
    *buf = out;
    *len = outLen;
    return static_cast<int>(end);
}

int read_checkmachine_file(const char* file, char** buf, int* len) {
    if (!buf || !len) return -1;
    trov::UniqueFd fd;
    int rc = OpenLockedForConsuming(__func__, file, fd);
    if (rc <= 0) return rc;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -errno;
    if (st.st_size + 1 > kCheckMachineLimit) {
        ZEL_LOG(0, "%s: checkmachine output is too big(%d.)\n", __func__, static_cast<int>(st.st_size + 1));
        return -2;
    }
    std::string text(static_cast<size_t>(kCheckMachineLimit), '\0');
    ssize_t got = PreadFull(fd.get(), text.data(), text.size(), 0);
    if (got < 0) return -3;
    if (got + 1 > kCheckMachineLimit) {
        ZEL_LOG(0, "%s: checkmachine output is too big(%d.)\n", __func__, static_cast<int>(got + 1));
        return -2;
    }
    text.resize(got);
    rc = HandOver(text, buf, len);
    if (rc != 0) return rc;
    RemoveConsumed(fd.get(), file);
    return static_cast<int>(got);
}

int update_activity_log_file(const char* from, const char* to) {
    if (!from || !to) {
        ZEL_LOG(0, "%s: Invalid parameters.\n", __func__);
        return -1;
    }
    if (SameFile(from, to)) {
        ZEL_LOG(0, "%s: %s and %s are the same file.\n", __func__, from, to);
        return -1;
    }
    trov::UniqueFd fd;
    int rc = OpenLockedForConsuming(__func__, from, fd);
    if (rc <= 0) return rc;
    std::string text;
    if (!ReadWhole(fd.get(), text)) return -3;
    if (text.empty()) {
        RemoveConsumed(fd.get(), from);
        return 0;
    }
    // Append first; the source goes only once its lines are safe.
    rc = write_activity_log_file(to, text.c_str());
    if (rc != 0) {
        ZEL_LOG(0, "%s: Failed to write activity log (%d)\n", __func__, rc);
        return rc;
    }
    RemoveConsumed(fd.get(), from);
    return 0;
}

int read_activity_log(char* text, int size, PAgentActivityLog records, UINT32* count) {
    if (!text || size < 1) return 0;
    std::string copy;
    try {
        copy.assign(text, strnlen(text, static_cast<size_t>(size)));
    } catch (const std::bad_alloc&) {
        ZEL_LOG(3, "%s: Failed to allocate memory for st (size=%d).", __func__, size);
        return -1;
    }
    bool fill = records && count;
    UINT32 capacity = fill ? *count : 0;
    if (fill) memset(records, 0, sizeof(AgentActivityLog) * capacity);

    UINT32 valid = 0;
    std::string_view rest(copy);
    for (size_t newline; (newline = rest.find('\n')) != std::string_view::npos;
         rest.remove_prefix(newline + 1)) {
        AgentActivityLog rec;
        if (!ParseLine(rest.substr(0, newline), rec)) continue;
        if (fill) {
            if (valid >= capacity) {
                ZEL_LOG(3, "%s: pLogSize is too small (logSize=%d).", __func__, static_cast<int>(capacity));
                return -1;
            }
            records[valid] = rec;
        }
        ++valid;
    }
    if (count) *count = valid;
    return static_cast<int>(valid);
}

int test(int argc, char** argv) {
    if (argc < 2 || !argv || !argv[1]) return -1;
    const char* file = argv[1];
    write_activity_log_file2(file, LOG_TYPE_INFO, 123, "you run into a info.");
    write_activity_log_file2(file, LOG_TYPE_INFO, 0, "are you run into an error.");
    write_activity_log_file2(file, LOG_TYPE_INFO, 234, "aa you run into a waring.");
    char* text = nullptr;
    int len = 0;
    int rc = read_activity_log_file(file, &text, &len);
    if (rc < 0 || !text) return rc;
    fprintf(stderr, "%s", text);
    int records = read_activity_log(text, len, nullptr, nullptr);
    fprintf(stderr, "size = %d\n", records);
    free(text);
    return 0;
}

}  // extern "C"
