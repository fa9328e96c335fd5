// What the whole-job tests check of a good job and its recovery points:
// the messages and the job-result record, a restored copy judged by the
// file system's checker, the files at the snapshot and the poison of the
// strict emulation, the session files, and an incremental image holding
// only units that changed. Also a volume's test data and its edits.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "wholejob.h"

namespace e2e {

// Why a job's outcome is not a plain success, for a failure message: the
// status, standard error and the end of the debug log.
std::string Explain(const JobOutcome& job);

// A few dozen files of mixed sizes in a small tree, one of 6 MiB.
void Populate(const TestVolume& vol);
// Changes, additions and deletions of Populate's files.
void Edit(const TestVolume& vol);

// A good job of the type's message code: the information messages in
// order, no error, a job-result record of the recovery point with a GUID.
void ExpectGoodJob(const JobOutcome& job, int typeCode, const std::string& point);
// The same with the information messages given in full, and the session
// number the job-result record must hold.
void ExpectGoodJob(const JobOutcome& job, const std::vector<int>& infoCodes, const std::string& sessionNo);

// The backing file a qcow2 image names, as qemu-img reads it ("" for none).
std::string BackingFile(const std::string& image);
// The image names the qcow2 image of the parent recovery point (in the same
// session directory) as its backing file.
void ExpectBackedBy(const std::string& image, const std::string& parentPoint);

// trovimage verify finds the recovery point whole: its images read through
// their chains match their checksums, index records and bitmaps.
void ExpectVerified(const WholeJob& job, const std::string& point);

// The restored copy of a recovery point: clean for the row's checker, the
// files of the volume at the snapshot, no poison in a used block, and the
// recovery point verified by trovimage. Its path.
std::string ExpectRestored(WholeJob& job, const TestVolume& vol, const std::string& point,
                           const std::map<std::string, std::string>& files);

// The node's BackupSvr.dat and the recovery point's BackupVolumeList (one
// volume) against blockdev and blkid; nothing in the destination writable
// by others.
void ExpectSessionFiles(WholeJob& job, const TestVolume& vol, const std::string& point);

// The units (of unit bytes) an incremental image holds itself lie where
// the restored copies before and after differ, or in the first eight, and
// are fewer than a quarter of the volume's (volumeBytes).
void ExpectOnlyChangedUnits(const std::string& image, const std::string& before, const std::string& after,
                            uint64_t volumeBytes, uint64_t unit = 65536);

// Waits up to seconds for a file to appear: true when it did.
bool WaitForFile(const std::string& path, int seconds);

}  // namespace e2e
