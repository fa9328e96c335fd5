// The Oracle database step of a job.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "command.h"
#include "destfiles.h"
#include "destpath.h"
#include "hostops.h"
#include "zeljobscript.h"
#include "zellog.h"

int BackupOracleDB(const char* target_path, const char* jobscript) {
    if (!jobscript || !*jobscript) return -1;
    std::string dir;
    if (ComposeDestinationPath(dir, {target_path ? target_path : "", "ora_backup"}) != 0) return -1;
    // Local, also with remote I/O on; in the recovery point of this job, so
    // anything but a directory of ours at the name is refused.
    DestinationDir point, oracle;
    int err = point.Open(target_path, false, true);
    if (!err) err = point.OpenSubdirectory("ora_backup", Misplaced::Refuse, oracle);
    if (err) {
        ZEL_LOG(3, "mkdir %s error! errno=%d %s\n", dir.c_str(), err, strerror(err));
        return -1;
    }
    add_item2jobsrcipt("orabackupdir", target_path, jobscript);

    const std::vector<std::string> argv{"RovErazi", "--jobscript", jobscript};
    if (RunProgram(argv) != 0) {
        ZEL_LOG(3, "Execute command [%s] failed!\n", CommandText(argv).c_str());
        return -1;
    }
    return 0;
}
