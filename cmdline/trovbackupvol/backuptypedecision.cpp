// The choice between full, incremental and verify backup.
#include "backuptypedecision.h"

#include <algorithm>

// FULL requested wins at once; otherwise the reason names VERIFY requested or the failed
// validation, and only parentImage then picks VERIFY over FULL. E.g. INCREMENTAL requested with
// parentImage true and driverUuid false gives VERIFY.
TypeDecision DecideDeviceType(JOB_TYPE requested, const MemberEvidence& device) {
    if (requested == JOBTYPE_BACKUP_FULL) return {JOBTYPE_BACKUP_FULL, {"Force enable full backup enabled, perform full backup."}};
    if (requested != JOBTYPE_BACKUP_VERIFY && device.PassesIncremental()) {
        return {JOBTYPE_BACKUP_INCREMENTAL,
                {"Incremental validation pass(backup option not changed), perform incremental backup."}};
    }
    const std::string why = requested == JOBTYPE_BACKUP_VERIFY
                                ? "Force enable verify backup"
                                : "Incremental validation not pass(backup option changed or first backup of current volume)";
    if (device.parentImage) return {JOBTYPE_BACKUP_VERIFY, {why + ", perform verify backup."}};
    return {JOBTYPE_BACKUP_FULL, {why + ", perform full backup."}};
}

TypeDecision DecideVolumeType(JOB_TYPE requested, const std::vector<MemberEvidence>& members, bool dedup) {
    TypeDecision decision;
    // all is false for an empty member list, so a volume without members never counts as having
    // its parent images or passing.
    const auto all = [&members](bool (*test)(const MemberEvidence&)) {
        return !members.empty() && std::all_of(members.begin(), members.end(), test);
    };
    if (requested == JOBTYPE_BACKUP_FULL) {
        decision = {JOBTYPE_BACKUP_FULL, {"Force enable full backup, perform full backup."}};
    } else if (!all([](const MemberEvidence& m) { return m.parentImage; })) {
        decision = {JOBTYPE_BACKUP_FULL, {"Parent session doesn't exist, perform full backup."}};
    } else if (requested == JOBTYPE_BACKUP_VERIFY) {
        decision = {JOBTYPE_BACKUP_VERIFY, {"Force enable verify backup, perform verify backup!"}};
    } else if (all([](const MemberEvidence& m) { return m.PassesIncremental(); })) {
        decision = {JOBTYPE_BACKUP_INCREMENTAL,
                    {"Incremental validation pass(backup option not changed), perform incremental backup."}};
    } else {
        decision = {JOBTYPE_BACKUP_VERIFY,
                    {"Incremental validation don't pass(backup option changed or first backup of current volume), "
                     "perform verify backup."}};
    }
    // Only a VERIFY outcome is changed by dedup; an INCREMENTAL one stays.
    if (decision.type == JOBTYPE_BACKUP_VERIFY && dedup) {
        decision.type = JOBTYPE_BACKUP_FULL;
        decision.reasons.emplace_back("Because destination is dedup data store, perform full backup.");
    }
    return decision;
}

TypeDecision DecideJobType(JOB_TYPE requested, const std::vector<std::vector<JOB_TYPE>>& volumes, bool dedup) {
    // Job-level decisions carry no reasons except the dedup change.
    if (requested == JOBTYPE_BACKUP_FULL) return {JOBTYPE_BACKUP_FULL, {}};
    bool someVolumeIncremental = false;
    bool someParentImage = false;
    for (const std::vector<JOB_TYPE>& devices : volumes) {
        const auto is = [](JOB_TYPE type) { return [type](JOB_TYPE t) { return t == type; }; };
        // An empty device list never makes a volume incremental.
        if (!devices.empty() && std::all_of(devices.begin(), devices.end(), is(JOBTYPE_BACKUP_INCREMENTAL)))
            someVolumeIncremental = true;
        // A device typed INCREMENTAL or VERIFY has its parent image.
        if (std::any_of(devices.begin(), devices.end(), is(JOBTYPE_BACKUP_INCREMENTAL)) ||
            std::any_of(devices.begin(), devices.end(), is(JOBTYPE_BACKUP_VERIFY)))
            someParentImage = true;
    }
    // Incremental wins over VERIFY: with volumes [INCREMENTAL, VERIFY] and [INCREMENTAL] the
    // second makes the job INCREMENTAL, also on a dedup destination; with only [INCREMENTAL,
    // VERIFY] and [FULL] the job is VERIFY, or FULL on dedup.
    if (someVolumeIncremental) return {JOBTYPE_BACKUP_INCREMENTAL, {}};
    if (!someParentImage) return {JOBTYPE_BACKUP_FULL, {}};
    if (dedup) return {JOBTYPE_BACKUP_FULL, {"backup type is changed to FULL since destination is dedup data store."}};
    return {JOBTYPE_BACKUP_VERIFY, {}};
}
