// The rules that choose between a full, an incremental and a verify backup,
// apart from where their evidence comes from (backuptype.h gathers it from
// the snapshot driver, the engine and the parent recovery point).
//
// A member device may be copied as changes only when its own evidence
// proves that the driver's changed-block base is the parent recovery point's
// snapshot of it: the driver keeps a parent session UUID for it, the engine
// accepts an incremental image of it over that session, the job's engine
// options match the parent's, and the parent holds its image at its present
// size. A volume of several member devices is incremental only when every
// member passes: a member whose base moved elsewhere (a job to another
// destination) or that has none would otherwise be copied as changes over
// the wrong parent.
//
// The decisions return the type and the debug-log lines that say why
// (without the function-name prefix and the line end).
#pragma once

#include <string>
#include <vector>

#include "jobbase.h"

// What one member device shows.
struct MemberEvidence {
    bool parentImage = false;        // the parent recovery point holds its image at this size
    bool driverUuid = false;         // the driver keeps a parent session UUID for it
    bool engineIncremental = false;  // the engine accepts an incremental image over that session
    bool optionsUnchanged = false;   // the job's engine options match the parent's

    bool PassesIncremental() const { return parentImage && driverUuid && engineIncremental && optionsUnchanged; }
};

struct TypeDecision {
    JOB_TYPE type = JOBTYPE_BACKUP_FULL;
    std::vector<std::string> reasons;
};

// One device as the job-level check sees it: FULL requested gives FULL;
// INCREMENTAL when the device passes (unless VERIFY was requested); else
// VERIFY when the parent holds its image, FULL when not.
TypeDecision DecideDeviceType(JOB_TYPE requested, const MemberEvidence& device);

// One volume from the evidence of all its members, in member order: FULL
// requested gives FULL; a member without parent image gives FULL; VERIFY
// requested gives VERIFY; INCREMENTAL when every member passes; else VERIFY.
// A VERIFY on a de-duplicating destination becomes FULL.
TypeDecision DecideVolumeType(JOB_TYPE requested, const std::vector<MemberEvidence>& members, bool dedup);

// The job from the device types of every volume (volumes in list order,
// each with its devices' types from DecideDeviceType): FULL requested gives
// FULL; INCREMENTAL when some volume has all its devices INCREMENTAL; else
// VERIFY when some device got VERIFY or INCREMENTAL (it has a parent image),
// FULL on a de-duplicating destination; else FULL.
TypeDecision DecideJobType(JOB_TYPE requested, const std::vector<std::vector<JOB_TYPE>>& volumes, bool dedup);
