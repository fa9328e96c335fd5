// trovbackupvol: runs one backup job from its parameters to its exit
// status. See README.md in this directory for how the program is laid out.
#include <unistd.h>

#include "jobcontext.h"
#include "jobsequence.h"
#include "startup.h"
#include "trovbackupvol.h"
#include "zellog.h"

int main(int argc, char** argv) {
    JobContext ctx;
    if (RunStartup(ctx, argc, argv)) {
        ctx.cleanup.Push(CleanupStep::FinalLogLine, [](int& result) {
            ZEL_LOG(3, "trovbackupvol(pid: %d, jobid:%lld) finished, return: %d.\n", static_cast<int>(getpid()),
                    static_cast<long long>(g_backupvol_param.session.jobid), result);
        });
        RunJobSequence(ctx);
    }
    // The exit status is the low eight bits of the job result.
    return ctx.cleanup.Finish(ctx.ret);
}
