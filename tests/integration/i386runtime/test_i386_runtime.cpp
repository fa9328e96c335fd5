// tools/i386-runtime.sh on machines that cannot run i386 programs: it ends
// with status 1 and says what is missing and how to get it. A stand-in gcc
// on PATH plays the machine: one that cannot build 32-bit programs, or one
// whose kernel does not execute what it builds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "trovtest.h"

namespace test_i386_runtime {

namespace {

using trovtest::TempDir;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct ScriptRun {
    int status;
    std::string errors;
};

// Runs the script with the stand-in gcc first on PATH, as user (root when
// empty), and returns its status and standard error. The script runs from a
// copy in dir, which another user reaches wherever the checkout lies.
ScriptRun RunScript(const TempDir& dir, const std::string& gcc, const std::string& user = "") {
    trovtest::WriteFile(dir / "bin/gcc", "#!/bin/sh\n" + gcc, 0755);
    const std::string as = user.empty() ? "" : "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups ";
    const std::string script = dir / "i386-runtime.sh";
    trovtest::WriteFile(script, trovtest::ReadFile(trovtest::SourceDir() + "/tools/i386-runtime.sh"), 0755);
    const int status = trovtest::Sh(as + "env PATH='" + dir.path() + "/bin:/usr/bin:/bin' TMPDIR='" + dir.path() +
                                    "' sh '" + script + "' >/dev/null 2>'" + dir.path() + "/errors'");
    return {status, trovtest::ReadFile(dir / "errors")};
}

class I386Runtime : public ::testing::Test {
protected:
    void SetUp() override {
        if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
        ASSERT_EQ(0, mkdir((dir_ / "bin").c_str(), 0755));
        ASSERT_EQ(0, chmod(dir_.path().c_str(), 0777));
    }
    TempDir dir_;
};

TEST_F(I386Runtime, WithoutTheI386CompilerLibrariesItNamesThePackage) {
    ScriptRun run = RunScript(dir_, "echo 'cannot find -lgcc' >&2; exit 1\n");
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(Contains(run.errors, "i386 programs cannot run here")) << run.errors;
    EXPECT_TRUE(Contains(run.errors, "cannot find -lgcc")) << run.errors;
    EXPECT_TRUE(Contains(run.errors, "g++-multilib")) << run.errors;
    EXPECT_TRUE(Contains(run.errors, "tools/install-deps.sh")) << run.errors;
}

// A kernel without 32-bit support, and a user who cannot register an
// emulator: the script says to run it once as root, which installs qemu-user.
TEST_F(I386Runtime, AKernelThatDoesNotExecuteThemAsksForOneRunAsRoot) {
    const std::string notExecutable =
        "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && { out=$2; shift; }; shift; done\n"
        "printf '\\177ELF\\001\\001\\001\\000not a program' > \"$out\"; chmod 0755 \"$out\"\n";
    ScriptRun run = RunScript(dir_, notExecutable, "65534");
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(Contains(run.errors, "does not execute i386 programs")) << run.errors;
    EXPECT_TRUE(Contains(run.errors, "as root")) << run.errors;
    EXPECT_TRUE(Contains(run.errors, "qemu-user")) << run.errors;
    EXPECT_FALSE(Contains(run.errors, "Exec format error")) << run.errors;
}

TEST_F(I386Runtime, HereI386ProgramsRun) {
    EXPECT_EQ(0, trovtest::Sh("'" + trovtest::SourceDir() + "/tools/i386-runtime.sh' >/dev/null"));
}

}  // namespace

}  // namespace test_i386_runtime
