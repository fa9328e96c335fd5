// Job-state helpers: session numbers, the running-job test over /proc,
// folder sizes from du, the last engine error.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "disk_usage.h"
#include "hostilenodes.h"
#include "jobresult_sample.h"
#include "trovtest.h"
#include "zeljobstate.h"

using trovtest::RunInChild;
using trovtest::TempDir;
using trovtest::WriteFile;

TEST(GetSessionNo, Table) {
    struct Case {
        const char* path;
        int number;
    } cases[] = {
        {"/data/ZIzire/S0000000003/", 3},
        {"/backup/node/ZIzire/S0000000012", 12},
        {"/data/Store", 0},
        {"/a/S12x/b", 12},
        {"/a/Sx/S7", 7},
        {"/a/S7/Sx", 7},
        {"/aS5b/c", 5},
        {"S0000000001", 1},
        {"/no/session", 0},
        {"", 0},
        {nullptr, 0},
        {"/a/S12345678901", 1234567890},  // ten digits at most
    };
    for (const Case& c : cases) EXPECT_EQ(c.number, GetSessionNo(c.path)) << (c.path ? c.path : "(null)");
}

TEST(ZELLastError, StoredAndReadBack) {
    EXPECT_EQ(0, RunInChild([] {
        CHILD_EXPECT(getZELLastError() == 0);
        setZELLastError(-1234);
        CHILD_EXPECT(getZELLastError() == -1234);
        return 0;
    }));
}

namespace {

// A process that stays until killed, with the given arguments on its
// command line (through sh, which keeps them).
class Sleeper {
public:
    explicit Sleeper(std::vector<std::string> args) {
        // Orphans of the shell come to us, so the destructor can wait for
        // every process of the group, not only the shell.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                                       const_cast<char*>("sleep 60; true")};
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv("/bin/sh", argv.data());
            _exit(127);
        }
        // Wait until the new program shows its command line.
        std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
        while (trovtest::ReadFile(cmdline).find("sleep 60") == std::string::npos) usleep(1000);
    }
    ~Sleeper() {
        kill(-pid_, SIGKILL);  // the shell and its sleep
        // Until all of them are gone: a child the shell had just forked still
        // shows the shell's command line until it dies.
        while (waitpid(-pid_, nullptr, 0) > 0 || errno == EINTR) {
        }
    }

private:
    pid_t pid_;
};

std::string UniqueId() {
    return "job-" + std::to_string(getpid()) + "-" + std::to_string(rand()) + "-c0ffee";
}

int Running(const std::string& id) {
    int run = -1;
    EXPECT_EQ(0, check_process_running(id.c_str(), &run));
    return run;
}

}  // namespace

TEST(CheckProcessRunning, JobScriptAndUuidOnACommandLine) {
    std::string id = UniqueId();
    EXPECT_EQ(0, Running(id));
    {
        Sleeper job({"prog", "--jobscript", "/opt/w/" + id + ".js"});
        EXPECT_EQ(1, Running(id));
        EXPECT_EQ(0, Running(id + "-other"));
    }
    EXPECT_EQ(0, Running(id));
    {
        // The uuid before the job script, or the backup program itself.
        Sleeper before({"prog", id, "--jobscript", "/x.js"});
        Sleeper backup({"trovbackupvol", "--jobscript", "/opt/w/" + id + ".js"});
        EXPECT_EQ(0, Running(id));
    }
    {
        // Text that a shell would run stays text.
        std::string odd = id + "$(touch /tmp/trov-must-not-exist)";
        Sleeper job({"prog", "--jobscript=" + odd});
        EXPECT_EQ(1, Running(odd));
        EXPECT_FALSE(trovtest::Exists("/tmp/trov-must-not-exist"));
    }
    EXPECT_EQ(0, check_process_running(id.c_str(), nullptr));
}

TEST(GetFolderSize, LocalPathsOfAnyName) {
    TempDir dir;
    for (const std::string name : {"plain", "with space", "-starts-with-dash", "q\"uote$(touch x)"}) {
        std::string folder = dir / name;
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755)) << name;
        WriteFile(folder + "/data", std::string(100000, 'd'));
        WriteFile(folder + "/small", "x");
        long long expected = DiskUsage(folder);
        EXPECT_GT(expected, 100000);
        EXPECT_EQ(expected, GetFolderSize(folder.c_str(), 0)) << name;
    }
    EXPECT_FALSE(trovtest::Exists(dir / "x"));
    EXPECT_EQ(0, GetFolderSize((dir / "missing").c_str(), 0));
    EXPECT_EQ(0, GetFolderSize("", 0));
    EXPECT_EQ(0, GetFolderSize(nullptr, 0));
}

namespace {

std::string Bytes(const JOB_RESULT& r) { return std::string(reinterpret_cast<const char*>(&r), sizeof r); }

// The committed byte-exact record (hexadecimal lines, "#" comments).
std::string FixtureBytes() {
    std::ifstream in(trovtest::SourceDir() + "/tests/unit/jobstate/jobresult.hex");
    std::string bytes;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        for (size_t i = 0; i + 1 < line.size(); i += 2) bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

}  // namespace

// Created with mode 0666 under the writer's file-creation mask: under the
// backup program's 022 nobody else can rewrite a job's result (a failed job
// would read as a good one).
TEST(JobResult, CreatedUnderTheFileCreationMask) {
    TempDir dir;
    for (const auto& [mask, mode] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {0, 0666}}) {
        const std::string file = dir / ("linuxtrovjobres-" + std::to_string(mask));
        EXPECT_EQ(0, trovtest::RunInChild([&] {
            umask(mask);
            JOB_RESULT r = SampleJobResult();
            CHILD_EXPECT(create_job_result(file.c_str(), &r) == 0);
            struct stat st;
            CHILD_EXPECT(stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == mode);
            return 0;
        })) << "mask " << std::oct << mask;
    }
}

// The job's result in the work directory of an agent that runs as an
// ordinary user (the job as root through sudo) is that user's: its agent
// reads and removes it, nobody else may rewrite it.
TEST(JobResult, RootsResultInAnotherUsersDirectoryIsThatUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to write as root in another user's directory";
    constexpr uid_t kAgent = 4321, kOther = 4322;
    TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    const std::string logs = dir / "logs", file = logs + "/linuxtrovjobres";
    ASSERT_EQ(0, mkdir(logs.c_str(), 0755));
    ASSERT_EQ(0, chown(logs.c_str(), kAgent, kAgent));
    EXPECT_EQ(0, RunInChild([&] {
        umask(022);
        JOB_RESULT r = SampleJobResult();
        CHILD_EXPECT(create_job_result(file.c_str(), &r) == 0);
        return 0;
    }));
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(kAgent, st.st_uid);
    EXPECT_EQ(0644u, st.st_mode & 0777);
    for (uid_t uid : {kOther, kAgent}) {
        EXPECT_EQ(0, RunInChild([&] {
            CHILD_EXPECT(setgid(uid) == 0 && setuid(uid) == 0);
            if (uid == kOther) {
                CHILD_EXPECT(open(file.c_str(), O_WRONLY) < 0 && errno == EACCES);
                return 0;
            }
            JOB_RESULT got{};
            CHILD_EXPECT(read_job_result(file.c_str(), &got) == 0);
            CHILD_EXPECT(std::string(got.sessionNo) == "S0000000012");
            return 0;
        })) << "uid " << uid;
    }
    EXPECT_FALSE(trovtest::Exists(file));
}

TEST(JobResult, WrittenByteForByteAsTheFixture) {
    std::string fixture = FixtureBytes();
    ASSERT_EQ(105u, fixture.size());
    TempDir dir;
    std::string file = dir / "linuxtrovjobres";
    JOB_RESULT r = SampleJobResult();
    ASSERT_EQ(0, create_job_result(file.c_str(), &r));
    EXPECT_EQ(fixture, trovtest::ReadFile(file));
    // And the fixture reads back into the same fields.
    WriteFile(file, fixture);
    JOB_RESULT got;
    memset(&got, 0x5a, sizeof got);
    ASSERT_EQ(0, read_job_result(file.c_str(), &got));
    // (Copies: the packed members cannot be bound to references.)
    EXPECT_EQ(0x0102030405060708ULL, static_cast<UINT64>(got.processed_data_read));
    EXPECT_EQ(0x11223344u, static_cast<UINT32>(got.throughput_read));
    EXPECT_EQ(0x2122232425262728ULL, static_cast<UINT64>(got.processed_data_write));
    EXPECT_EQ(0x31323334u, static_cast<UINT32>(got.throughput_write));
    EXPECT_EQ(7u, static_cast<UINT32>(got.recovery_count));
    EXPECT_EQ(0x5152535455565758ULL, static_cast<UINT64>(got.protected_data));
    EXPECT_STREQ("S0000000012", got.sessionNo);
    EXPECT_STREQ("01234567-89ab-cdef-0123-456789abcdef", got.sessionGuid);
    EXPECT_FALSE(trovtest::Exists(file));
}

TEST(JobResult, FirstRecordShortFilesAndMissingFiles) {
    TempDir dir;
    std::string file = dir / "linuxtrovjobres";
    JOB_RESULT first = SampleJobResult();
    JOB_RESULT second = SampleJobResult();
    second.recovery_count = 8;
    ASSERT_EQ(0, create_job_result(file.c_str(), &first));
    ASSERT_EQ(0, create_job_result(file.c_str(), &second));
    EXPECT_EQ(210u, trovtest::ReadFile(file).size());
    JOB_RESULT got;
    ASSERT_EQ(0, read_job_result(file.c_str(), &got));
    EXPECT_EQ(Bytes(first), Bytes(got));
    EXPECT_FALSE(trovtest::Exists(file));

    // Missing: success, the record untouched.
    memset(&got, 0x5a, sizeof got);
    JOB_RESULT untouched = got;
    EXPECT_EQ(0, read_job_result(file.c_str(), &got));
    EXPECT_EQ(Bytes(untouched), Bytes(got));

    // Short: -1, the bytes read kept, the file gone all the same.
    WriteFile(file, Bytes(first).substr(0, 50));
    memset(&got, 0, sizeof got);
    EXPECT_EQ(-1, read_job_result(file.c_str(), &got));
    EXPECT_EQ(Bytes(first).substr(0, 50), Bytes(got).substr(0, 50));
    EXPECT_EQ(std::string(55, '\0'), Bytes(got).substr(50));
    EXPECT_FALSE(trovtest::Exists(file));

    EXPECT_EQ(-1, create_job_result((dir / "no/dir/f").c_str(), &first));
    EXPECT_EQ(-1, create_job_result(nullptr, &first));
    EXPECT_EQ(-1, read_job_result(file.c_str(), nullptr));
}

TEST(JobResult, LinksAndFilesWithOtherNamesAreRefused) {
    TempDir dir;
    std::string target = dir / "precious";
    WriteFile(target, std::string(200, 'p'));
    std::string file = dir / "linuxtrovjobres";
    ASSERT_EQ(0, symlink(target.c_str(), file.c_str()));
    JOB_RESULT r = SampleJobResult();
    EXPECT_EQ(-1, create_job_result(file.c_str(), &r));
    EXPECT_EQ(-1, read_job_result(file.c_str(), &r));
    ASSERT_EQ(0, unlink(file.c_str()));
    ASSERT_EQ(0, link(target.c_str(), file.c_str()));
    EXPECT_EQ(-1, create_job_result(file.c_str(), &r));
    EXPECT_EQ(-1, read_job_result(file.c_str(), &r));
    EXPECT_EQ(std::string(200, 'p'), trovtest::ReadFile(target));
    ASSERT_EQ(0, unlink(file.c_str()));
    ASSERT_EQ(0, symlink((dir / "nothing").c_str(), file.c_str()));  // dangling
    EXPECT_EQ(-1, create_job_result(file.c_str(), &r));
    EXPECT_FALSE(trovtest::Exists(dir / "nothing"));
    // A device node is looked at, never opened (root only: mknod).
    if (!trovtest::IsRoot()) return;
    ASSERT_EQ(0, unlink(file.c_str()));
    ASSERT_TRUE(trovtest::MakeCharDevice(file));
    trovtest::WriteOpenWatch watch(file);
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ(-1, create_job_result(file.c_str(), &r));
    EXPECT_EQ(-1, read_job_result(file.c_str(), &r));
    EXPECT_FALSE(watch.OpenedForWriting());
    struct stat st;
    ASSERT_EQ(0, lstat(file.c_str(), &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// The i386 program writes the file that the x86-64 agent reads: each build
// exchanges the record with the other build's peer program when it is there
// (in `make test` the x86-64 build always is when the i386 tests run).
TEST(JobResultExchange, WithTheOtherBuild) {
    std::string other = trovtest::SourceDir() + (sizeof(void*) == 4 ? "/build" : "/build-i386") + "/tests/jobres_peer";
    if (access(other.c_str(), X_OK) != 0) GTEST_SKIP() << "no other build's peer at " << other;
    const std::string why = trovtest::WhyProgramCannotStart(other);
    ASSERT_EQ("", why);
    TempDir dir;
    std::string file = dir / "linuxtrovjobres";
    JOB_RESULT sample = SampleJobResult();
    ASSERT_EQ(0, create_job_result(file.c_str(), &sample));
    EXPECT_EQ(0, trovtest::Sh("'" + other + "' read '" + file + "'"));
    EXPECT_FALSE(trovtest::Exists(file));
    ASSERT_EQ(0, trovtest::Sh("'" + other + "' write '" + file + "'"));
    JOB_RESULT got;
    memset(&got, 0, sizeof got);
    ASSERT_EQ(0, read_job_result(file.c_str(), &got));
    EXPECT_EQ(Bytes(sample), Bytes(got));
}
