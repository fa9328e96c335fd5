// The backup-type rules at device, volume and job level, one row per case:
// the evidence of each member device and what was asked, against the type
// and the reason lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backuptypedecision.h"

namespace test_backup_type_rules {

namespace {

// Shorthands for the request and expected types in the rows; EXPECT_EQ compares them to what the
// deciders return.
constexpr JOB_TYPE kFull = JOBTYPE_BACKUP_FULL;
constexpr JOB_TYPE kIncr = JOBTYPE_BACKUP_INCREMENTAL;
constexpr JOB_TYPE kVerify = JOBTYPE_BACKUP_VERIFY;
constexpr JOB_TYPE kAny = JOBTYPE_BACKUP;  // the job names no kind: incremental where possible

// Member evidence by name.
const MemberEvidence kPasses{true, true, true, true};
const MemberEvidence kNew{false, false, false, true};                 // first backup: no image, no UUID
const MemberEvidence kNoDriverUuid{true, false, false, true};         // driver has none (or CHECK failed)
const MemberEvidence kOtherBase{true, true, false, true};             // UUID of another destination's image
const MemberEvidence kOptionsChanged{false, true, true, false};       // no parent connection: no image either
const MemberEvidence kSizeChanged{false, true, true, true};           // parent image of another size
const MemberEvidence kImageButOptionsFlag{true, true, true, false};   // options differ, image still found

// kDevFull goes with a full request. The two "not pass" lines go with a failed check. The two
// force-verify lines go with a verify request, and which one depends on whether the device still
// has an image.
const char kDevFull[] = "Force enable full backup enabled, perform full backup.";
const char kDevIncr[] = "Incremental validation pass(backup option not changed), perform incremental backup.";
const char kDevNotPassVerify[] =
    "Incremental validation not pass(backup option changed or first backup of current volume), perform verify backup.";
const char kDevNotPassFull[] =
    "Incremental validation not pass(backup option changed or first backup of current volume), perform full backup.";
const char kDevForceVerify[] = "Force enable verify backup, perform verify backup.";
const char kDevForceVerifyFull[] = "Force enable verify backup, perform full backup.";

// One device case: the request and one member's evidence go in; the expected type and its single
// reason line come out; the label tags any failure.
struct DeviceRow {
    const char* what;
    JOB_TYPE requested;
    MemberEvidence device;
    JOB_TYPE type;
    const char* reason;
};

// The rows show that with the first evidence flag clear (kNew, kOptionsChanged, kSizeChanged), an
// incremental or unspecified request falls to full. With that flag set but another flag clear, the
// device drops to verify. A full request stays full. A verify request stays verify only while the
// first flag is set, so kNew turns it into full with kDevForceVerifyFull.
TEST(BackupTypeRules, Device) {
    const DeviceRow rows[] = {
        {"first backup", kAny, kNew, kFull, kDevNotPassFull},
        {"all evidence", kAny, kPasses, kIncr, kDevIncr},
        {"all evidence, incremental asked", kIncr, kPasses, kIncr, kDevIncr},
        {"driver has no UUID", kIncr, kNoDriverUuid, kVerify, kDevNotPassVerify},
        {"base of another destination", kIncr, kOtherBase, kVerify, kDevNotPassVerify},
        {"options changed", kIncr, kOptionsChanged, kFull, kDevNotPassFull},
        {"options flag alone", kIncr, kImageButOptionsFlag, kVerify, kDevNotPassVerify},
        {"size changed", kIncr, kSizeChanged, kFull, kDevNotPassFull},
        {"full asked", kFull, kPasses, kFull, kDevFull},
        {"verify asked with image", kVerify, kPasses, kVerify, kDevForceVerify},
        {"verify asked without image", kVerify, kNew, kFull, kDevForceVerifyFull},
    };
    for (const DeviceRow& r : rows) {
        TypeDecision d = DecideDeviceType(r.requested, r.device);
        EXPECT_EQ(r.type, d.type) << r.what;
        // Wrapping the expected line in a one-element vector makes an extra or missing reason line
        // fail as well as a wrong one.
        EXPECT_EQ(std::vector<std::string>{r.reason}, d.reasons) << r.what;
    }
}

// Volume reasons are separate strings from the device ones: kVolNotPass reads "don't pass" and
// kVolForceVerify ends with "!". The comparison is exact.
const char kVolFull[] = "Force enable full backup, perform full backup.";
const char kVolNoParent[] = "Parent session doesn't exist, perform full backup.";
const char kVolForceVerify[] = "Force enable verify backup, perform verify backup!";
const char kVolIncr[] = "Incremental validation pass(backup option not changed), perform incremental backup.";
const char kVolNotPass[] =
    "Incremental validation don't pass(backup option changed or first backup of current volume), perform verify "
    "backup.";
const char kVolDedup[] = "Because destination is dedup data store, perform full backup.";

// One volume case: one evidence per member device and whether the destination is a dedup store. Up
// to two reason lines are expected, in order.
struct VolumeRow {
    const char* what;
    JOB_TYPE requested;
    std::vector<MemberEvidence> members;
    bool dedup;
    JOB_TYPE type;
    std::vector<std::string> reasons;
};

// For the rows shown, any member with the first flag clear, or no members at all, gives full with
// kVolNoParent, even when verify is asked. For an incremental request, any other failing member
// gives verify, and only all-passing members give incremental. A dedup store turns a verify result
// into full and appends kVolDedup, e.g. {kVolNotPass, kVolDedup}; an incremental result keeps its
// one reason.
TEST(BackupTypeRules, Volume) {
    const VolumeRow rows[] = {
        {"first backup", kAny, {kNew}, false, kFull, {kVolNoParent}},
        {"one member passes", kIncr, {kPasses}, false, kIncr, {kVolIncr}},
        {"no driver UUID", kIncr, {kNoDriverUuid}, false, kVerify, {kVolNotPass}},
        {"base of another destination", kIncr, {kOtherBase}, false, kVerify, {kVolNotPass}},
        {"options changed", kIncr, {kOptionsChanged}, false, kFull, {kVolNoParent}},
        {"size changed", kIncr, {kSizeChanged}, false, kFull, {kVolNoParent}},
        {"full asked", kFull, {kPasses, kPasses}, false, kFull, {kVolFull}},
        {"verify asked", kVerify, {kPasses, kNoDriverUuid}, false, kVerify, {kVolForceVerify}},
        {"verify asked, a member without image", kVerify, {kPasses, kNew}, false, kFull, {kVolNoParent}},
        {"verify asked on a dedup store", kVerify, {kPasses}, true, kFull, {kVolForceVerify, kVolDedup}},
        {"not passing on a dedup store", kIncr, {kNoDriverUuid}, true, kFull, {kVolNotPass, kVolDedup}},
        {"incremental on a dedup store", kIncr, {kPasses}, true, kIncr, {kVolIncr}},
        {"two members pass", kIncr, {kPasses, kPasses}, false, kIncr, {kVolIncr}},
        // Every member must prove its own base.
        {"first member passes, second has no UUID", kIncr, {kPasses, kNoDriverUuid}, false, kVerify, {kVolNotPass}},
        {"first member passes, second's base moved", kIncr, {kPasses, kOtherBase}, false, kVerify, {kVolNotPass}},
        {"second member passes only", kIncr, {kOtherBase, kPasses}, false, kVerify, {kVolNotPass}},
        {"second member new", kIncr, {kPasses, kNew}, false, kFull, {kVolNoParent}},
        {"no members", kIncr, {}, false, kFull, {kVolNoParent}},
    };
    // Members go in as one ordered vector. "second member passes only" shows that a later passing
    // member does not rescue an earlier failing one.
    for (const VolumeRow& r : rows) {
        TypeDecision d = DecideVolumeType(r.requested, r.members, r.dedup);
        EXPECT_EQ(r.type, d.type) << r.what;
        EXPECT_EQ(r.reasons, d.reasons) << r.what;
    }
}

// The only reason line any job row expects, and only on a dedup store; every non-dedup row expects
// an empty list.
const char kJobDedup[] = "backup type is changed to FULL since destination is dedup data store.";

// Evidence is grouped per volume here: each inner vector is one volume's members.
struct JobRow {
    const char* what;
    JOB_TYPE requested;
    std::vector<std::vector<MemberEvidence>> volumes;
    bool dedup;
    JOB_TYPE type;
    std::vector<std::string> reasons;
};

// Across volumes, one volume whose members are all incremental makes the job incremental, even
// beside a new or failing volume. Within one volume, mixed member types give verify ("member new":
// incremental plus full). All-full volumes give full, and a verify request keeps verify while some
// volume still yields verify. On a dedup store a verify result becomes full with kJobDedup.
TEST(BackupTypeRules, Job) {
    const JobRow rows[] = {
        {"first backup", kAny, {{kNew}}, false, kFull, {}},
        {"one volume passes", kIncr, {{kPasses}}, false, kIncr, {}},
        {"two volumes, the second new", kIncr, {{kPasses}, {kNew}}, false, kIncr, {}},
        {"two volumes, the first new", kIncr, {{kNew}, {kPasses}}, false, kIncr, {}},
        {"no UUID", kIncr, {{kNoDriverUuid}}, false, kVerify, {}},
        {"no UUID on a dedup store", kIncr, {{kNoDriverUuid}}, true, kFull, {kJobDedup}},
        {"options changed", kIncr, {{kOptionsChanged}}, false, kFull, {}},
        {"full asked", kFull, {{kPasses}}, false, kFull, {}},
        {"verify asked, one image", kVerify, {{kNew}, {kPasses}}, false, kVerify, {}},
        {"verify asked, no image", kVerify, {{kNew}}, false, kFull, {}},
        {"verify asked on a dedup store", kVerify, {{kPasses}}, true, kFull, {kJobDedup}},
        // A multi-device volume passes only with every member.
        {"member fails the check", kIncr, {{kPasses, kOtherBase}}, false, kVerify, {}},
        {"member fails, another volume passes", kIncr, {{kPasses, kNoDriverUuid}, {kPasses}}, false, kIncr, {}},
        {"member new", kIncr, {{kPasses, kNew}}, false, kVerify, {}},
        {"all members pass", kIncr, {{kPasses, kPasses}}, false, kIncr, {}},
    };
    // The job decider sees only types: each member's evidence is first reduced by DecideDeviceType
    // under the job's request, so these rows also rest on the device rules.
    for (const JobRow& r : rows) {
        std::vector<std::vector<JOB_TYPE>> types;
        for (const auto& volume : r.volumes) {
            // Opening an empty vector per volume lets back() collect just that volume's member
            // types.
            types.emplace_back();
            for (const MemberEvidence& m : volume) types.back().push_back(DecideDeviceType(r.requested, m).type);
        }
        TypeDecision d = DecideJobType(r.requested, types, r.dedup);
        EXPECT_EQ(r.type, d.type) << r.what;
        EXPECT_EQ(r.reasons, d.reasons) << r.what;
    }
}

}  // namespace

}  // namespace test_backup_type_rules
