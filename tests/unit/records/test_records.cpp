// Records that cross process, file and library boundaries: their byte layout
// is a format, identical in the i386 and x86-64 builds.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <string>

#include "job.h"
#include "jobbase.h"
#include "zelmount.h"
#include "zelutil.h"

namespace test_records {

// Fills each numeric field with distinct bytes so the raw image shows byte order and offsets at
// once: 0x0102030405060708 must appear as 08 07 … 01, and the six numeric fields must lie back to
// back with no padding (8+4+8+4+4+8 = 36 bytes).
TEST(Records, JobResultBytesAreLittleEndianPacked) {
    JOB_RESULT r;
    // Zeroing first makes the bytes after each string's terminator, and any padding, predictable
    // for the byte comparisons.
    memset(&r, 0, sizeof r);
    r.processed_data_read = 0x0102030405060708ULL;
    r.throughput_read = 0x11223344;
    r.processed_data_write = 0x2122232425262728ULL;
    r.throughput_write = 0x31323334;
    r.recovery_count = 0x41424344;
    r.protected_data = 0x5152535455565758ULL;
    strcpy(r.sessionNo, "S0000000001");
    strcpy(r.sessionGuid, "01234567-89ab-cdef-0123-456789abcdef");
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&r);
    const unsigned char head[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x44, 0x33, 0x22, 0x11,
                                  0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21, 0x34, 0x33, 0x32, 0x31,
                                  0x44, 0x43, 0x42, 0x41, 0x58, 0x57, 0x56, 0x55, 0x54, 0x53, 0x52, 0x51};
    EXPECT_EQ(0, memcmp(head, b, sizeof head));
    // sessionNo starts right after the 36 numeric bytes; 12 bytes cover its 11 characters and the
    // terminator.
    EXPECT_EQ(0, memcmp("S0000000001", b + 36, 12));
    // sessionGuid starts at 68, so sessionNo spans 32 bytes; 68 + 37 = 105 is the whole size
    // checked next, so nothing follows the last field.
    EXPECT_EQ(0, memcmp("01234567-89ab-cdef-0123-456789abcdef", b + 68, 37));
    EXPECT_EQ(105u, sizeof r);
}

TEST(Records, JobMonitorVolumeEntries) {
    EXPECT_EQ(4245946u, sizeof(RECOVERYPOINT_MONITOR));
    for (size_t i : {0u, 1u, 255u}) {
        // Each entry lies at the array's base plus i whole elements; checking i = 255 (9338 +
        // 16549 × 255 = 4229333) catches any change of the element size far from the start.
        size_t entry = offsetof(RECOVERYPOINT_MONITOR, vol_image) + i * sizeof(ZELVolumeImageDef);
        EXPECT_EQ(9338u + 16549u * i, entry);
    }
    EXPECT_EQ(348u + 4, offsetof(RECOVERYPOINT_MONITOR, config) + offsetof(ZELRecoveryPointConfigDef, compressLevel));
    EXPECT_EQ(348u + 12, offsetof(RECOVERYPOINT_MONITOR, config) + offsetof(ZELRecoveryPointConfigDef, algo));
    EXPECT_EQ(4245914u, offsetof(RECOVERYPOINT_MONITOR, job_statistic) + offsetof(JOBSTAT, TotalDataSize));
    // The record ends 16 bytes after this field: 4245930 + 16 = 4245946, the size checked at the
    // top.
    EXPECT_EQ(4245930u, offsetof(RECOVERYPOINT_MONITOR, job_statistic) + offsetof(JOBSTAT, CompressedDataSize));
}

TEST(Records, JobTypeValues) {
    // Pinned as literals, so inserting or reordering an enumerator fails here instead of silently
    // changing the values other processes see.
    EXPECT_EQ(3, JOBTYPE_BACKUP_FULL);
    EXPECT_EQ(5, JOBTYPE_BACKUP_VERIFY);
    EXPECT_EQ(21, JOBTYPE_RESTORE_BMR);
    EXPECT_EQ(28, JOBTYPE_VORANT_RECOVERY);
    EXPECT_EQ(29, JOBTYPE_MERGE);
    EXPECT_EQ(2, MANAGEBYRPS);
    EXPECT_EQ(4, SMBD);
}

TEST(Records, ParameterRecordFieldSizes) {
    st_param p;
    // A change to any of these array sizes shifts every later field of the record, so each one is
    // pinned exactly.
    EXPECT_EQ(4097u, sizeof p.session.session_location);
    EXPECT_EQ(40961u, sizeof p.session.exclude_volumes);
    EXPECT_EQ(128u, sizeof p.target.hostuuid);
    EXPECT_EQ(33u, sizeof p.zel.server_info.username);
    EXPECT_EQ(32u, sizeof p.zel.data_store.username);
    EXPECT_EQ(4096u, sizeof p.zel.ds_mountpoint);
    EXPECT_EQ(4096u, sizeof p.session.restore_files[0]);
    EXPECT_EQ(129u, sizeof p.program_name);
    MountedDevices d;
    EXPECT_EQ(16u, sizeof d.fsUUID);
    EXPECT_EQ(4097u, sizeof d.raidInfo);
}

TEST(ParamResource, FreeReleasesOnceAndHonoursFlags) {
    pst_param p = MallocParamResource();
    ASSERT_NE(nullptr, p);
    // Zeroing leaves every pointer null and every flag and size zero, so only the fields set below
    // can be released.
    memset(p, 0, sizeof *p);
    p->session.exclude_files_enable = 1;
    p->session.exclude_files = strdup("/a:/b");
    p->backup_config.throttling_size = 4;
    p->backup_config.throttling_cfg = static_cast<char*>(calloc(5, 1));
    p->restore_config.source_name = strdup("name");
    p->restore_config.source_uuid = strdup("uuid");
    // Each released pointer is set back to null, which lets the second call below find nothing to
    // release.
    FreeParamResource(p);
    EXPECT_EQ(nullptr, p->session.exclude_files);
    EXPECT_EQ(nullptr, p->backup_config.throttling_cfg);
    EXPECT_EQ(nullptr, p->restore_config.source_name);
    EXPECT_EQ(nullptr, p->restore_config.source_uuid);
    FreeParamResource(p);  // nothing left to release
    FreeParamResource(nullptr);

    // Pointers without their flag or size stay untouched.
    char keepFiles[] = "kept";
    char keepPolicy[] = "kept";
    // With its flag or size at zero, a pointer is not the record's to release: it must stay as it
    // is, and freeing these stack arrays would be undefined.
    p->session.exclude_files_enable = 0;
    p->session.exclude_files = keepFiles;
    p->backup_config.throttling_size = 0;
    p->backup_config.throttling_cfg = keepPolicy;
    FreeParamResource(p);
    EXPECT_EQ(keepFiles, p->session.exclude_files);
    EXPECT_EQ(keepPolicy, p->backup_config.throttling_cfg);
    free(p);
}

}  // namespace test_records
