// Test peer of the job monitor, built in every configuration, run in the
// caller's IPC namespace:
//   monitor_peer fill N   creates and initialises the segment with the
//                         program's own functions for N volumes, then sets
//                         every other field through this build's record
//                         (values of monitor_layout.h); prints its id
//   monitor_peer dump N   attaches it read-only and prints every field by
//                         offset (monitor_layout.h)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <list>
#include <string>

#include "jobmonitor.h"
#include "monitor_layout.h"
#include "trovbackupvol.h"
#include "zellog.h"
#include "zelshm.h"

using namespace monitortest;

namespace {

template <typename T>
T Int(const char* name) {
    return static_cast<T>(IntValue(name, sizeof(T)));
}

void Text(char* field, size_t size, const std::string& name) {
    const std::string t = TextValue(name, size);
    memcpy(field, t.c_str(), t.size() + 1);
}

int Fill(int volumes) {
    Text(g_backupvol_param.session.session_location, sizeof g_backupvol_param.session.session_location,
         "session_location");
    ZELHandleStruct handle{};
    Text(handle.rootPath, sizeof handle.rootPath, "destination");
    std::list<_MountedDevices> list;
    for (int i = 0; i < volumes; ++i) {
        _MountedDevices dev{};
        const std::string p = "vol[" + std::to_string(i) + "].";
        Text(dev.mountPoint, sizeof dev.mountPoint, p + "volumeName");
        Text(dev.fsType, sizeof dev.fsType, p + "volumeFstype");
        Text(dev.deviceName, sizeof dev.deviceName, p + "volumeDevice");
        list.push_back(dev);
    }
    ZELRecoveryPointDef rp{};
    rp.config.bootVolExistFlag = Int<UINT8>("bootVolExistFlag");
    rp.config.bootVolBackupFlag = Int<UINT8>("bootVolBackupFlag");
    rp.config.rootVolBackupFlag = Int<UINT8>("rootVolBackupFlag");
    rp.config.jobType = Int<UINT8>("jobType");
    rp.config.compressLevel = Int<UINT32>("compressLevel");
    rp.config.hashLen = Int<UINT32>("hashLen");
    Text(rp.config.algo, sizeof rp.config.algo, "algo");
    for (size_t i = 0; i < sizeof rp.config.hash; ++i) rp.config.hash[i] = static_cast<UINT8>(0x80 + i);
    rp.config.backupTime = Int<UINT32>("backupTime");

    const int shmid = init_share_memory();
    if (shmid < 0) return 3;
    if (init_recovery_monitor(&handle, list, rp, Int<UINT64>("ullEstimatedSessionSize")) != 0) return 4;
    RECOVERYPOINT_MONITOR* m = pRecoveryPointMonitor;
    JOB_MONITOR& j = m->job_monitor;
    j.ulSessionID = Int<UINT32>("ulSessionID");
    j.ulFlags = Int<UINT32>("ulFlags");
    j.ulJobPhase = Int<UINT32>("ulJobPhase");
    j.ulJobStatus = Int<UINT32>("ulJobStatus");
    j.ulJobType = Int<UINT32>("ulJobType");
    j.ulJobMethod = Int<UINT32>("ulJobMethod");
    j.ulVolMethod = Int<UINT32>("ulVolMethod");
    j.ulEstBytesJob = Int<UINT64>("ulEstBytesJob");
    j.ulXferBytesJob = Int<UINT64>("ulXferBytesJob");
    j.ulEstBytesDisk = Int<UINT64>("ulEstBytesDisk");
    j.ulXferBytesDisk = Int<UINT64>("ulXferBytesDisk");
    Text(j.wszDiskName, sizeof j.wszDiskName, "wszDiskName");
    j.ulBackupStartTime = Int<UINT64>("ulBackupStartTime");
    j.ulElapsedTime = Int<UINT32>("ulElapsedTime");
    m->usJobStatus = Int<USHORT>("usJobStatus");
    m->usJobType = Int<USHORT>("usJobType");
    m->ulRPBackupVolsStartTime = Int<UINT64>("ulRPBackupVolsStartTime");
    m->ulRPProcessed_data = Int<UINT64>("ulRPProcessed_data");
    m->processed_data_w = Int<UINT64>("processed_data_w");
    m->throughput_w = Int<UINT32>("throughput_w");
    m->ullProcessDataElapsedTime = Int<UINT64>("ullProcessDataElapsedTime");
    m->ctlCommand = Int<UINT32>("ctlCommand");
    m->job_statistic.DedupFlag = Int<INT32>("DedupFlag");
    m->job_statistic.DataIsValid = Int<INT32>("DataIsValid");
    m->job_statistic.TotalDataSize = Int<UINT64>("TotalDataSize");
    m->job_statistic.UniqueDataSize = Int<UINT64>("UniqueDataSize");
    m->job_statistic.CompressedDataSize = Int<UINT64>("CompressedDataSize");
    m->job_statistic.MetaDataSize = Int<UINT64>("MetaDataSize");
    DetachSHM(m);
    printf("shmid=%d\n", shmid);
    return 0;
}

int DumpSegment(int volumes) {
    const int shmid = shmget(GetIPCKey(), kSize, 0);
    if (shmid < 0) return 3;
    void* base = shmat(shmid, nullptr, SHM_RDONLY);
    if (base == reinterpret_cast<void*>(-1)) return 4;
    fputs(Dump(static_cast<const unsigned char*>(base), volumes).c_str(), stdout);
    shmdt(base);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ZELInitLogger("monitor_peer.log", 3);
    const int volumes = atoi(argv[2]);
    if (strcmp(argv[1], "fill") == 0) return Fill(volumes);
    if (strcmp(argv[1], "dump") == 0) return DumpSegment(volumes);
    return 2;
}
