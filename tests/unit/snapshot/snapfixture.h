// A sandbox for the snapshot client's tests: private mount, IPC and PID
// namespaces, a tmpfs over /dev (snapshot nodes and fake source devices are
// made there), the agent daemon stand-in on the queue of the fixed key, the
// debug log, the activity log and the message texts of the client kit.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "trovtest.h"

namespace snapfixture {

struct Sandbox {
    std::string dir;       // scratch directory (work directory, logs, stand-in files)
    std::string cow;       // a copy-on-write directory (0700, ours)
    std::string DebugLog() const;
    std::string ActivityLog() const;
    std::string AgentTrace() const;
    void AgentSwitches(const std::string& conf) const;
    // A block-device node under /dev of the given numbers; its path.
    std::string BlockNode(const std::string& name, unsigned major_no, unsigned minor_no) const;
};

// Runs body in the sandbox, in a process that is not the namespace's first
// (the daemon cannot answer pid 1), and returns its exit code (0 = passed;
// use CHILD_EXPECT inside). Skips nothing: call only as root.
int InSandbox(const trovtest::TempDir& dir, const std::function<int(Sandbox&)>& body);

// A test whose cases each run in a sandbox of their own; skipped unless root.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root for its namespaces";
    }
    int Run(const std::function<int(Sandbox&)>& body) { return InSandbox(dir_, body); }
    trovtest::TempDir dir_;
};

}  // namespace snapfixture
