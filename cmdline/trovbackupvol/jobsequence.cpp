// The job proper.
#include "jobsequence.h"

#include "jobdecisions.h"
#include "jobdestination.h"
#include "jobend.h"
#include "jobrecoverypoint.h"
#include "jobsave.h"
#include "jobscripts.h"
#include "jobselection.h"
#include "volumeloop.h"

namespace {

// Destination, engine, locks and left-overs of an earlier run.
bool PrepareDestination(JobContext& ctx) {
    // The && chain stops at the first step that returns false; what the earlier steps took is
    // released by the clean-up registered in ctx.cleanup.
    return MountDestination(ctx) && ConnectEngine(ctx) && LockDestination(ctx) && ClearLeftoverSnapshotMounts(ctx);
}

// The recovery point and everything decided before the first volume.
bool PrepareRecoveryPoint(JobContext& ctx) {
    // The pre-job scripts run only after the recovery point exists and the recovery-set count is
    // applied, and before the session is measured.
    if (!CreateJobRecoveryPoint(ctx) || !ApplyRecoverySetCount(ctx) || !RunJobPreScripts(ctx) ||
        !MeasureSession(ctx) || !CollectBootRecoveryInfo(ctx) || !OpenParentRecoveryPoint(ctx) ||
        !PrepareSnapshots(ctx) || !DecideBackupType(ctx)) {
        return false;
    }
    // Runs only once every step above has succeeded.
    AnnounceJob(ctx);
    return FinishJobDecisions(ctx);
}

}  // namespace

void RunJobSequence(JobContext& ctx) {
    // Registered first, so that the job's end runs in the clean-up even when the destination
    // cannot be prepared.
    RegisterJobEnd(ctx);
    if (!PrepareDestination(ctx)) return;
    switch (SelectJobVolumes(ctx)) {
        case SelectionOutcome::Failed:
            return;
        case SelectionOutcome::OracleOnly:
            // false: no volume loop ran, so the engine has no images to check.
            SaveRecoveryPoint(ctx, false);
            return;
        case SelectionOutcome::Volumes:
            break;
    }
    if (!PrepareRecoveryPoint(ctx)) return;
    // Only a successful volume loop reaches SaveRecoveryPoint.
    if (!RunVolumeLoop(ctx)) return;
    SaveRecoveryPoint(ctx, true);
}
