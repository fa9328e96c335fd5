// The backup program's process-wide surroundings for tests of its parts
// in-process: a work directory of the test's own (TARGET_WORK_DIR, set once
// per test program, as the program reads it once) with its logs directory,
// and the message texts of the source tree in g_contentmap.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "trovbackupvol.h"
#include "trovtest.h"
#include "zelmsgres.h"

namespace backupvoltest {

inline const std::string& WorkDir() {
    static trovtest::TempDir dir;
    static const bool ready = [] {
        setenv("TARGET_WORK_DIR", dir.path().c_str(), 1);
        mkdir((dir.path() + "/logs").c_str(), 0755);
        return ParseLogResourceFile(
                   (trovtest::SourceDir() + "/cmdline/trovbackupvol/nls/C/linuxtrov.po").c_str(), g_contentmap) == 0;
    }();
    (void)ready;
    return dir.path();
}

inline std::string ActivityLogFile() { return WorkDir() + "/logs/linuxtrovactivity.log"; }

inline void ClearActivityLog() { unlink(ActivityLogFile().c_str()); }

// "TYPE CODE" of every activity line, in order.
inline std::vector<std::string> ActivityCodes() {
    std::vector<std::string> codes;
    if (!trovtest::Exists(ActivityLogFile())) return codes;
    for (const std::string& line : trovtest::SplitLines(trovtest::ReadFile(ActivityLogFile()))) {
        const size_t second = line.find(' ', line.find(' ') + 1);
        codes.push_back(line.substr(0, second));
    }
    return codes;
}

}  // namespace backupvoltest
