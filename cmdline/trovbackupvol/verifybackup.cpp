// The parent recovery point and its images.
#include "verifybackup.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "trovbackupvol.h"
#include "zeljobstate.h"
#include "zellog.h"
#include "zelsvc.h"
#include "zelunicode.h"
#include "zeluuid.h"

namespace {

constexpr size_t kPointNameLength = 11;
constexpr size_t kHashSize = 128;

bool IsDataStoreFormat(int format) { return format == ZEL_RPS_F || format == ZEL_DEDUP_F; }

// True when name in dir is a directory itself, not a link to one: a link
// among the recovery points is never taken for one.
bool IsRealDirectory(const char* dir, const std::string& name, bool remote) {
    const std::string path = std::string(dir) + "/" + name;
    struct stat st;
    const int rc = remote ? _cswrap_lstat(__LINE__, __FILE__, __func__, path.c_str(), &st) : lstat(path.c_str(), &st);
    if (rc == 0 && S_ISDIR(st.st_mode)) return true;
    if (rc == 0) ZEL_LOG(3, "%s: %s is no directory of a recovery point, left out.\n", "get_last_recovery_path", path.c_str());
    return false;
}

// The directory's entry names, through the remote I/O back-end when it is
// on: true, or false when the directory cannot be opened.
bool ListDirectory(const char* path, std::list<std::string>& names) {
    const bool remote = zelsvc_enabled();
    DIR* dir = remote ? _cswrap_opendir(__LINE__, __FILE__, __func__, path) : opendir(path);
    if (!dir) {
        const int err = remote ? _cswrap__errno(__LINE__, __FILE__, __func__, -1) : errno;
        ZEL_LOG(3, "opendir(%s) failed: [%d][%s]\n", path, err, strerror(err));
        return false;
    }
    while (struct dirent* entry = remote ? _cswrap_readdir(__LINE__, __FILE__, __func__, dir) : readdir(dir))
        names.emplace_back(entry->d_name);
    if (remote)
        _cswrap_closedir(__LINE__, __FILE__, __func__, dir);
    else
        closedir(dir);
    return true;
}

// The data store last used by this node differs from the job's: 1, 0 when
// not (or nothing is recorded), -1 when it cannot be read.
int NewDataStore(const s_zel_options_* options) {
    char previous[128] = {};
    if (GetPreviousDataStoreUUID(previous, sizeof previous) != 0) return -1;
    if (previous[0] == '\0' || strcmp(previous, options->pRpsInfo->data_store.uuid) == 0) return 0;
    ZEL_LOG(3, "%s: a new data store has been used.\n", "check_option");
    return 1;
}

// True when the engine describes the recovery point at path: one that a
// killed job left open has no configuration and is never a parent, so
// that the complete one before it is. The engine's own parent of an
// incremental image is found by the same rule.
bool IsCompleteRecoveryPoint(const std::string& path) {
    ZELRecoveryPointConfigDef config;
    memset(&config, 0, sizeof config);
    if (GetRecoveryPointInfo(path.c_str(), &config) == 0) return true;
    ZEL_LOG(3, "%s: %s is no complete recovery point, passed over.\n", "get_last_recovery_path", path.c_str());
    return false;
}

bool HasDataStoreName(const s_zel_options_* options) {
    return options && IsDataStoreFormat(options->formatType) && options->pRpsInfo &&
           options->pRpsInfo->data_store.ds_name[0] != '\0';
}

int CheckPassword(const s_zel_options_* options, const ZELRecoveryPointConfigDef& config, const char* path) {
    const ZELCryptOptions* crypt = options ? options->pCryptOpt : nullptr;
    if (config.hashLen == 0) {
        if (crypt) {
            ZEL_LOG(0, "%s: last recovery has no password, zel option has password, check option not pass.\n",
                    "check_option");
            return -1;
        }
        return 0;
    }
    if (!crypt || crypt->passwd[0] == '\0') {
        ZEL_LOG(0, "%s: last recovery has password, zel option has no password, check option not pass.\n",
                "check_option");
        return -1;
    }
    char hash[kHashSize] = {};
    UINT32 length = kHashSize;
    const int rc = ZELGenerateHash(crypt->passwd, static_cast<int>(strnlen(crypt->passwd, sizeof crypt->passwd)),
                                   hash, &length);
    if (rc != 0) {
        ZEL_LOG(0, "%s: Generate hash for password failed, ret=[%d]\n", "check_option", rc);
        return -1;
    }
    if (strncmp(hash, reinterpret_cast<const char*>(config.hash), kHashSize) != 0) {
        ZEL_LOG(0, "%s: zel option and recovery has different password(%s), check option not pass.\n", "check_option",
                path);
        return -1;
    }
    if (strncmp(crypt->algo, config.algo, sizeof config.algo) != 0) {
        ZEL_LOG(0, "%s: zel option and recovery has different algo(%s), check option not pass.\n", "check_option",
                path);
        return -1;
    }
    return 0;
}

int CheckCompression(const s_zel_options_* options, const ZELRecoveryPointConfigDef& config, const char* path) {
    const ZELCompressOptions* compress = options ? options->pCompressOpt : nullptr;
    const bool same = config.compressLevel != 0 ? compress && compress->compressLevel == config.compressLevel
                                                : !compress || compress->compressLevel == 0;
    if (same) return 0;
    ZEL_LOG(0, "%s: zel option and recovery has different compress level(%s), check option not pass.\n",
            "check_option", path);
    return -1;
}

}  // namespace

std::string get_last_recovery_path(const char* session_path, const char* except) {
    std::list<std::string> names;
    if (!session_path || !ListDirectory(session_path, names)) return {};
    // Newest first; of equal numbers the first name read.
    std::vector<std::pair<long, std::string>> points;
    for (const std::string& name : names) {
        if (name.size() != kPointNameLength || name[0] != 'S') continue;
        if (except && name == except) continue;
        const long number = atol(name.c_str() + 1);
        if (number > 0) points.emplace_back(number, name);
    }
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& point : points) {
        if (!IsRealDirectory(session_path, point.second, zelsvc_enabled())) continue;
        const std::string path = std::string(session_path) + "/" + point.second;
        if (IsCompleteRecoveryPoint(path)) return path;
    }
    return {};
}

int check_option(s_zel_options_* zel_option, const char* last_recovery_path) {
    if (!last_recovery_path || !*last_recovery_path) {
        ZEL_LOG(0, "%s: parent recovery point not exist, it is a first backup.\n", __func__);
        return -1;
    }
    ZELRecoveryPointConfigDef config;
    memset(&config, 0, sizeof config);
    if (GetRecoveryPointInfo(last_recovery_path, &config) != 0) {
        ZEL_LOG(0, "%s: GetRecoveryPointInfo(%s) not pass.\n", __func__, last_recovery_path);
        return -1;
    }
    // On a data-store destination the data store alone decides.
    if (zel_option && IsDataStoreFormat(zel_option->formatType))
        return HasDataStoreName(zel_option) ? NewDataStore(zel_option) : 0;
    if (CheckPassword(zel_option, config, last_recovery_path) != 0) return -1;
    return CheckCompression(zel_option, config, last_recovery_path);
}

std::string ParentImageName(const UINT8* disk_id, int format) {
    char name[64] = {};
    if (format == ZEL_RPS_F || format == ZEL_DEDUP_F || format == ZEL_SLICE_F) {
        unsigned crc = 0;
        generate_crc(disk_id, 16, &crc);
        snprintf(name, sizeof name, "%010u", crc);
    } else {
        strGUID(disk_id, name, sizeof name);
    }
    return name;
}

ZelImageHelper::ZelImageHelper(const char* recovery_path, s_zel_options_* options, int jobFormat)
    : m_recovery_path(recovery_path ? recovery_path : ""),
      m_zel_option(options),
      m_format(options ? options->formatType : jobFormat) {
    option_no_change = check_option(options, m_recovery_path.c_str()) == 0;
    memset(&m_rpConfig, 0, sizeof m_rpConfig);
}

ZelImageHelper::~ZelImageHelper() {
    if (m_zel_handle) ZELDisconnect(m_zel_handle);
}

std::string ZelImageHelper::ImageName(const UINT8* disk_id) const { return ParentImageName(disk_id, m_format); }

int ZelImageHelper::connect() {
    m_connected = false;
    if (!option_no_change) return 2;
    if (m_zel_option) m_zel_option->backupFlag = 1;
    const int rc = ConnectSesssionDataEx2(m_recovery_path.c_str(), g_backupvol_param.session.encrypt_passwd,
                                          &m_zel_handle, m_zel_option);
    if (rc != 0) {
        ZEL_LOG(0, "%s: ConnectSesssionData failed.\n", __func__);
        return rc;
    }
    if (GetRecoveryPointInfo(m_recovery_path.c_str(), &m_rpConfig) != 0) {
        ZEL_LOG(0, "%s: GetRecoveryPointInfo(%s) not pass.\n", __func__, m_recovery_path.c_str());
        return -1;
    }
    if (GetVolumeImageList(m_zel_handle, m_recovery_path.c_str(), m_image_list) != 0) {
        ZEL_LOG(0, "%s: GetVolumeImageList failed.\n", __func__);
        return -1;
    }
    m_connected = true;
    return 0;
}

int ZelImageHelper::check_verify(UINT8* parent_id, UINT64 volume_size) {
    if (!m_connected || !parent_id) return 0;
    if (HasDataStoreName(m_zel_option) && NewDataStore(m_zel_option) == 1) return 0;
    const std::string name = ImageName(parent_id);
    for (const ZELVolumeImageDef& image : m_image_list) {
        if (!strstr(image.volumeImage, name.c_str())) continue;
        ZEL_LOG(3, "%s: volume(%s) size: [%lld] -- [%lld]\n", __func__, name.c_str(),
                static_cast<long long>(volume_size), static_cast<long long>(image.volumeSize));
        if (image.volumeSize == volume_size) return 1;
    }
    return 0;
}

int ZelImageHelper::open_image(UINT8 parent_id[16]) {
    if (!m_zel_handle || !parent_id) return -1;
    const std::string name = ImageName(parent_id);
    for (const ZELVolumeImageDef& image : m_image_list) {
        if (!strstr(image.volumeImage, name.c_str())) continue;
        ZELDiskCreateParams params;
        memset(&params, 0, sizeof params);
        params.createFlag = ZEL_DISK_OPEN;
        if (ZELCreateVolumeImage(m_zel_handle, image.volumeImage, &params) == 0) return 0;
        ZEL_LOG(0, "%s: ZELCreateVolumeImage failed(%d).\n", __func__, getZELLastError());
    }
    return -1;
}

int ZelImageHelper::close_image() {
    if (m_zel_handle && m_zel_handle->diskHandle) ZELCloseVolumeImage(m_zel_handle);
    return 0;
}

int ZelImageHelper::read_data(UINT8* buf, UINT32 buf_size, const INT64& offset, UINT32* readed_size) {
    if (ZELReadEx(m_zel_handle, buf, static_cast<UINT64>(offset), buf_size, readed_size) != 0) {
        ZEL_LOG(0, "%s: ZELReadEx failed(%d).\n", __func__, getZELLastError());
        return -1;
    }
    return 0;
}

int ZelImageHelper::read_data(UINT8* buf, UINT32 buf_size, UINT64 block_no, INT64* offset, UINT32* readed_size) {
    if (ZELReadBlockEx(m_zel_handle, buf, buf_size, block_no, offset, readed_size) != 0) {
        ZEL_LOG(0, "%s: ZELReadBlockEx failed(%d).\n", __func__, getZELLastError());
        return -1;
    }
    return 0;
}

int ZelImageHelper::test_block(const UINT64& block_no) {
    if (!m_zel_handle || !m_zel_handle->diskHandle) return 0;
    const UINT8* index = static_cast<const UINT8*>(m_zel_handle->diskHandle);
    UINT64 start = 0, end = 0;
    UINT32 length = 0;
    const UINT8* bitmap = nullptr;
    memcpy(&start, index + ZEL_INDEX_BITMAP_START, sizeof start);
    memcpy(&end, index + ZEL_INDEX_BITMAP_END, sizeof end);
    memcpy(&length, index + ZEL_INDEX_BITMAP_LEN, sizeof length);
    memcpy(&bitmap, index + ZEL_INDEX_BITMAP, sizeof bitmap);
    if (!bitmap || block_no < start || block_no > end) return 0;
    const UINT64 bit = block_no - start;
    if (bit / 8 >= length) return 0;
    return (bitmap[bit / 8] >> (bit % 8)) & 1;
}
