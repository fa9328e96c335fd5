// Test support of the job-parameter tests: one parse in a child process with
// its standard output, standard error, record and debug logs handed back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "trovtest.h"
#include "zelutil.h"

namespace paramtest {

// What one parse in a child left behind.
struct Outcome {
    int rc = 0;              // the parser's result (as a signed byte)
    std::string out;         // standard output
    std::string err;         // standard error, colour codes removed
    std::string rawErr;      // standard error as written
    std::unique_ptr<st_param> rec;  // the record (heap pointers cleared)
    // The record's heap texts; "<null>" for a null pointer.
    std::string excludeFiles, throttling, sourceName, sourceUuid;
    std::vector<std::string> logs;  // names of the debug logs written
    bool leaked = false;             // the leak checker found a leak (ASan build)
    std::string Log(const std::string& name) const;
    std::string logDir;
};

// Runs body(record) in a child with POSIXLY_CORRECT unset, the debug log
// under a fresh directory (ZEL_LOG_BASE_DIR) and both output streams
// captured; the record starts zeroed and its heap members are released
// after they were handed back.
Outcome RunParse(const std::function<int(pst_param)>& body, const trovtest::TempDir& dir);

// parse_cmdline_param over the words (argv[0] first) in a child.
Outcome ParseCommandLine(const std::vector<std::string>& words, long long jobid, const trovtest::TempDir& dir);

// Removes the console colour sequences.
std::string StripColours(const std::string& text);

// A password's encrypted form (as trovencpasswd writes it).
std::string Encrypt(const std::string& plain);
// Replaces every "{{enc:PLAIN}}" with Encrypt(PLAIN).
std::string Instantiate(const std::string& text);

// Paths of the committed fixtures and expected texts of this test area.
std::string FixturePath(const std::string& name);
std::string ExpectedPath(const std::string& name);
// The expected text; with TROV_UPDATE_EXPECTED=1 in the environment the
// actual text is written there first (to review it with git diff).
std::string Expected(const std::string& name, const std::string& actual);

// A fixture job script instantiated into dir; returns its path.
std::string InstantiateFixture(const std::string& name, const trovtest::TempDir& dir);

}  // namespace paramtest
