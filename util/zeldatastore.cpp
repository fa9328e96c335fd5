// The data store this node last backed up to, remembered in the client
// cache file "/var/lib/trov_cache/backup.bat" as its last entry
// "DATASTORE_UUID=<uuid>".

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "trovcpp/unique_fd.h"
#include "zelfilehelp.h"
#include "zeljobstate.h"
#include "zellog.h"

namespace {

constexpr const char* kDataStoreFile = "/var/lib/trov_cache/backup.bat";
constexpr const char* kEntryKey = "DATASTORE_UUID";
constexpr size_t kTextMax = 4095;

// Reads the file's first 4,095 bytes. false on a read error.
bool ReadHead(int fd, std::string& text) {
    char buf[kTextMax + 1] = {};
    size_t done = 0;
    while (done < kTextMax) {
        ssize_t n = read(fd, buf + done, kTextMax - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        done += n;
    }
    text.assign(buf);  // up to the first NUL, as a text
    return true;
}

}  // namespace

extern "C" {

int GetPreviousDataStoreUUID(char* buffer, int bufSize) {
    if (!buffer || bufSize < 1) return -1;
    trov::UniqueFd fd(open(kDataStoreFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        ZEL_LOG(0, "%s: Open file(%s) failed: %s(%d).\n", __func__, kDataStoreFile, strerror(errno), errno);
        return -1;
    }
    std::string text;
    if (!ReadHead(fd.get(), text)) {
        ZEL_LOG(3, "%s: read file %s error (%s).\n", __func__, kDataStoreFile, strerror(errno));
        return -1;
    }
    // An empty file (the agent's lock file before the first backup) holds
    // no entry either.
    size_t key = text.find(kEntryKey);
    if (key == std::string::npos) {
        ZEL_LOG(3, "%s: it seems be the first backup.\n", __func__);
        memset(buffer, 0, bufSize);
        return 0;
    }
    size_t eq = text.find('=', key);
    if (eq == std::string::npos) {
        ZEL_LOG(3, "%s: no data store uuid.\n", __func__);
        return -1;
    }
    std::string uuid = text.substr(eq + 1, static_cast<size_t>(bufSize) - 1);
    if (!uuid.empty() && uuid.back() == '\n') uuid.pop_back();
    memcpy(buffer, uuid.c_str(), uuid.size() + 1);
    return 0;
}

int UpdataDataStoreUUID(const char* buffer) {
    if (!buffer || !*buffer) return 0;
    trov::UniqueFd fd(open(kDataStoreFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
        ZEL_LOG(0, "%s: Failed to open file %s(%s).\n", __func__, kDataStoreFile, strerror(errno));
        return -1;
    }
    std::string text;
    if (!ReadHead(fd.get(), text)) {
        ZEL_LOG(3, "%s: read file %s error (%s).\n", __func__, kDataStoreFile, strerror(errno));
        return -1;
    }
    if (text.find(buffer) != std::string::npos) return 0;

    size_t key = text.find(kEntryKey);
    if (key != std::string::npos) {
        size_t eq = text.find('=', key);
        if (eq != std::string::npos) {
            ZEL_LOG(3, "%s: Data store uuid is changed from %s to %s.\n", __func__, text.c_str() + eq + 1, buffer);
            text.resize(eq);
        } else {
            ZEL_LOG(3, "%s: Invalid file format %s.\n", __func__, text.c_str());
        }
        text += "=";
    } else {
        ZEL_LOG(3, "%s: No data store information, maybe it's the first backup (%s).\n", __func__, text.c_str());
        // The agent creates the file empty as its lock file: the entry then
        // starts the file.
        if (!text.empty()) text += "\n";
        text += kEntryKey;
        text += "=";
    }
    text += buffer;
    if (text.size() > kTextMax) text.resize(kTextMax);
    if (key == std::string::npos) {
        ZEL_LOG(3, "%s: No data store information, maybe it's the first backup (%s).\n", __func__, text.c_str());
    }

    if (lseek(fd.get(), 0, SEEK_SET) != 0) {
        ZEL_LOG(3, "%s: failed to seek file to the begining (%s).\n", __func__, strerror(errno));
    }
    if (writen(fd.get(), text.data(), static_cast<ssize_t>(text.size()), 0) != static_cast<ssize_t>(text.size())) {
        ZEL_LOG(3, "%s: write file %s failed (%s).\n", __func__, kDataStoreFile, strerror(errno));
        return -1;
    }
    if (ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) {
        ZEL_LOG(0, "%s: failed to truncate file to %d.\n", __func__, static_cast<int>(text.size()));
    }
    return 0;
}

}  // extern "C"
