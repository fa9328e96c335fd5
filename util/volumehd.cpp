// Job and volume status segments over the named shared-memory objects.

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "shmd_internal.h"
#include "volumehd.h"
#include "zellog.h"

namespace {

constexpr size_t kNameBuffer = 4096;

// "volume-<uuid>[-<volume>]" with every '/' turned into '-'; false when it
// would not fit a name buffer.
bool ObjectName(const char* uuid, const char* volume, std::string& name) {
    name = std::string("volume-") + uuid;
    if (volume) name += std::string("-") + volume;
    std::replace(name.begin(), name.end(), '/', '-');
    return name.size() < kNameBuffer;
}

UINT32 Now() { return (UINT32)time(nullptr); }

// A read-modify-write of a whole record under one hold of the lock.
template <typename Record, typename F>
int Update(shmd* sd, F change) {
    if (!sd || (size_t)sd->shm_len < sizeof(Record)) return -1;
    bool done = trov::shm::WithLock(sd, [&](char* data) {
        Record r;
        memcpy(&r, data, sizeof r);
        change(r);
        memcpy(data, &r, sizeof r);
    });
    return done ? 0 : -1;
}

int JobField(pvolhd hd, int common_status::*field) {
    if (!hd) return -1;
    if (!hd->pcommon_shmd) return 0;
    common_status s = {};
    if (shmd_get(hd->pcommon_shmd, 0, reinterpret_cast<char*>(&s), sizeof s) != 0) return -1;
    return s.*field;
}

}  // namespace

extern "C" {

pvolhd volhd_open(const char* uuid, const char* vol_name, int common_flag, int volume_flag, int create_flag) {
    std::string jobName, volumeName;
    if (!uuid || (volume_flag && !vol_name) || (!common_flag && !volume_flag) ||
        !ObjectName(uuid, nullptr, jobName) || (volume_flag && !ObjectName(uuid, vol_name, volumeName))) {
        ZEL_LOG(0, "Invlid input parameter.\n");
        return nullptr;
    }
    pvolhd hd = static_cast<pvolhd>(calloc(1, sizeof(volhd)));
    if (!hd) {
        ZEL_LOG(0, "Malloc volume handle failed.\n");
        return nullptr;
    }
    if (common_flag) {
        hd->pcommon_shmd = shmd_open(jobName.c_str(), sizeof(common_status), create_flag);
        if (!hd->pcommon_shmd) {
            ZEL_LOG(0, "Create common share memory failed.\n");
            free(hd);
            return nullptr;
        }
    }
    if (volume_flag) {
        hd->pvol_shmd = shmd_open(volumeName.c_str(), sizeof(vol_status), create_flag);
        if (!hd->pvol_shmd) {
            ZEL_LOG(0, "Create share memory failed.\n");
            shmd_close(hd->pcommon_shmd);
            free(hd);
            return nullptr;
        }
        if (!create_flag) {
            Update<vol_status>(hd->pvol_shmd, [](vol_status& s) {
                if (s.start_time == 0) s.start_time = Now();
            });
        }
    }
    return hd;
}

int volhd_close(pvolhd hd) {
    if (!hd) return -1;
    shmd_close(hd->pvol_shmd);
    shmd_close(hd->pcommon_shmd);
    free(hd);
    return 0;
}

int volhd_get_job_stage(pvolhd hd) { return JobField(hd, &common_status::stage); }
int volhd_get_job_status(pvolhd hd) { return JobField(hd, &common_status::status); }
int volhd_get_autorecoery_status(pvolhd hd) { return JobField(hd, &common_status::recovery); }

int volhd_get_common_status(pvolhd hd, pcommon_status status) {
    if (!hd || !status) return -1;
    if (hd->pcommon_shmd) shmd_get(hd->pcommon_shmd, 0, reinterpret_cast<char*>(status), sizeof *status);
    return 0;
}

int volhd_get_vol_status(pvolhd hd, pvol_status status) {
    if (!hd || !status) return -1;
    if (hd->pvol_shmd) shmd_get(hd->pvol_shmd, 0, reinterpret_cast<char*>(status), sizeof *status);
    return 0;
}

int volhd_update(pvolhd hd, int stage, int status, int recovery, int errnm, UINT64 data_size,
                 UINT64 new_processed_size, int vol_inactive) {
    if (!hd) return -1;
    if (stage || status || recovery || errnm) {
        if (!hd->pcommon_shmd) {
            ZEL_LOG(0, "Common shm handle is invalid.\n");
            return -1;
        }
        int rc = Update<common_status>(hd->pcommon_shmd, [&](common_status& s) {
            if (stage) s.stage = stage;
            if (status) s.status = status;
            if (recovery) s.recovery = recovery;
            if (errnm) s.errnm = errnm;
        });
        if (rc != 0) return -1;
    }
    if (data_size == 0 && new_processed_size == 0 && vol_inactive == -1) return 0;
    if (!hd->pvol_shmd) {
        ZEL_LOG(0, "Volume shm handle is invalid.\n");
        return -1;
    }
    return Update<vol_status>(hd->pvol_shmd, [&](vol_status& s) {
        if (data_size) s.data_size = data_size;
        if (new_processed_size) {
            s.processed_size += new_processed_size;
            s.current_time = Now();
        }
        if (vol_inactive != -1) s.vol_inactive = vol_inactive;
    });
}

}  // extern "C"
