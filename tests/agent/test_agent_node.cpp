// Procedures 1, 4, 7 and 8 on the real agent: ping, mounting a session
// location (through the mount stand-in), the platform probe as root and
// through su or sudo, and the machine check with its output file, its lock
// query and the cloud instance id from a metadata server of the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "agent_sandbox.h"
#include "ea.h"
#include "trovnet.h"
#include "trovtest.h"

using namespace eatest;
using trovtest::ReadFile;
using trovtest::SplitLines;
using trovtest::WriteFile;

namespace {

const char* const kPassword = kFakePassword;
const char kLockQuery[] = "trov_ea_check_set_lock.cmd";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}




void ExpectProbeValues(const json_t* r) {
    EXPECT_EQ(ExpectedSockets(), Int(r, "socks"));
    EXPECT_EQ(ExpectedUek(), Int(r, "isuek"));
    if (CpuFlagsSayHypervisor()) EXPECT_EQ(1, Int(r, "type"));
    else EXPECT_LE(Int(r, "type"), 1);
}


// A process whose command line names a job script of the given node.
pid_t StartJobLookalike(const std::string& uuid) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", "sleep 30", "runner", "--jobscript", ("/jobs/" + uuid + ".js").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

struct CheckReply {
    long long ret = -999;
    long long len = -999;
    std::string text = "<no reply>";
};

CheckReply Check(Agent& agent, const std::string& command, const std::string& user = "",
                 const std::string& pwd = "") {
    CheckReply c;
    Json r(agent.Call(CHECKMACHINE, ExecParam(command, false, false, 1, user, pwd, 0)));
    if (!r) return c;
    c.ret = Int(r.get(), "ret");
    c.len = Int(r.get(), "retmsg_len");
    c.text = Str(r.get(), "str");
    return c;
}

// The product's machine-check program: prints the text of a file.
std::string MakeCheckProgram(const Places& p, const std::string& output, int status = 0) {
    WriteFile(p.rec + "/check.out", output);
    const std::string program = p.boot + "/checkmachine";
    WriteFile(program, "#!/bin/sh\ncat '" + p.rec + "/check.out'\necho 'stderr is dropped' >&2\nexit " +
                           std::to_string(status) + "\n",
              0755);
    return program;
}

}  // namespace

TEST(AgentPing, EchoesTheTextCutTo1023WithTheClock) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        const time_t before = time(nullptr);
        Json r(agent.Call(PING, PingParam("abc")));
        ASSERT_TRUE(r);
        EXPECT_EQ("abc", Str(r.get(), "str"));
        EXPECT_GE(Int(r.get(), "sp"), static_cast<long long>(before));
        EXPECT_LE(Int(r.get(), "sp"), static_cast<long long>(time(nullptr)));
        Json longer(agent.Call(PING, PingParam(std::string(2000, 'z'))));
        ASSERT_TRUE(longer);
        EXPECT_EQ(std::string(1023, 'z'), Str(longer.get(), "str"));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentMount, LocalAndNetworkLocations) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        struct Case {
            const char* name;
            std::string location;
            std::string point;
            std::string mountResults;  // exit statuses of the mount stand-in
            long long ret;
            std::string str;
        } cases[] = {
            {"local directory", p.root + "/dest", "", "", 0, p.root + "/dest"},
            {"local, parent missing", p.root + "/none/dest", "", "", 1, ""},
            {"nfs on a given point", "server:/export", p.root + "/mnt", "", 0, p.root + "/mnt"},
            {"nfs on the engine root", "server:/export", "", "", 0, p.zelroot},
            {"nfs that fails", "server:/broken", p.root + "/mnt2", "32\n32\n32\n32\n32\n32\n", 1, ""},
        };
        for (const Case& c : cases) {
            WriteFile(p.rec + "/mount/mount.results", c.mountResults);
            trovtest::Sh("rm -f '" + p.rec + "/mount/mount.count'");
            Json r(agent.Call(MOUNT, MountParam(c.location, c.point, "u", "p")));
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(c.ret, Int(r.get(), "ret")) << c.name;
            EXPECT_EQ(c.str, Str(r.get(), "str")) << c.name;
            EXPECT_EQ(static_cast<long long>(c.str.size()), Int(r.get(), "len")) << c.name;
        }
        // The network location was given to mount, and is mounted.
        const std::string mounts = ReadFile("/proc/mounts");
        EXPECT_TRUE(Contains(mounts, "server:/export " + p.root + "/mnt ")) << mounts;
        EXPECT_TRUE(Contains(mounts, "server:/export " + p.zelroot + " ")) << mounts;
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentVmDetect, AsRootProbesItselfAndFindsLocalJobs) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        const std::string uuid = "4c4c4544-0042-3510-8052-b7c04f4e3332";
        Json none(agent.Call(VMDETECT, ExecParam(uuid, false, false)));
        ASSERT_TRUE(none);
        ExpectProbeValues(none.get());
        EXPECT_EQ(0, Int(none.get(), "local"));

        pid_t job = StartJobLookalike(uuid);
        ASSERT_TRUE(WaitFor([&] { return Contains(ReadFile("/proc/" + std::to_string(job) + "/cmdline"), "jobscript"); }));
        Json local(agent.Call(VMDETECT, ExecParam(uuid, false, false)));
        ASSERT_TRUE(local);
        EXPECT_EQ(1, Int(local.get(), "local"));
        Json other(agent.Call(VMDETECT, ExecParam("another-node", false, false)));
        ASSERT_TRUE(other);
        EXPECT_EQ(0, Int(other.get(), "local"));

        // The node id is text to look for, never shell text.
        const std::string planted = p.rec + "/planted";
        for (const std::string& evil : {"x\"; touch " + planted + "; echo \"", "$(touch " + planted + ")",
                                        "`touch " + planted + "`"}) {
            Json r(agent.Call(VMDETECT, ExecParam(evil, false, false)));
            ASSERT_TRUE(r);
            EXPECT_EQ(0, Int(r.get(), "local"));
        }
        EXPECT_FALSE(FileExists(planted));
        kill(job, SIGKILL);
        waitpid(job, nullptr, 0);
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentVmDetect, AsUserProbesThroughSudoOrSuAndFallsBackWhenThatFails) {
    RunSandboxed([](const Places& p) {
        Agent agent(p, AsNobody(p));
        Json bySudo(agent.Call(VMDETECT, ExecParam("node-1", false, false, 1, "", kPassword)));
        ASSERT_TRUE(bySudo);
        ExpectProbeValues(bySudo.get());
        std::vector<std::string> elevated = ElevatedCalls(p);
        ASSERT_EQ(2u, elevated.size());
        EXPECT_TRUE(Contains(elevated[0], "sudo -E ") && Contains(elevated[0], "EA_CMD_DETECT_VM")) << elevated[0];
        EXPECT_TRUE(Contains(elevated[1], "EA_CMD_GET_SOCKS")) << elevated[1];

        Json bySu(agent.Call(VMDETECT, ExecParam("node-1", false, false, 1, "admin", kPassword)));
        ASSERT_TRUE(bySu);
        ExpectProbeValues(bySu.get());
        elevated = ElevatedCalls(p);
        ASSERT_EQ(4u, elevated.size());
        EXPECT_EQ(0u, elevated[2].rfind("su admin -mc ", 0)) << elevated[2];

        // A refused password is no probe result: the agent probes as itself.
        Json refused(agent.Call(VMDETECT, ExecParam("node-1", false, false, 1, "", "wrong")));
        ASSERT_TRUE(refused);
        EXPECT_EQ(ExpectedSockets(), Int(refused.get(), "socks"));
        EXPECT_EQ(ExpectedUek(), Int(refused.get(), "isuek"));
        EXPECT_LE(Int(refused.get(), "type"), 1);
        EXPECT_TRUE(Contains(ReadFile(p.log()), "the probes as root failed"));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentVmDetect, AsUserAProbeRunThatCannotStartTheAgentIsNoResult) {
    RunSandboxed([](const Places& p) {
        // The probe runs the agent's file "trov_ea" as root; here there is
        // none, so the shell answers 127 instead of the probe.
        AgentOptions options = AsNobody(p);
        options.program = p.boot + "/renamed_ea";
        ASSERT_EQ(0, rename(p.agent().c_str(), options.program.c_str()));
        Agent agent(p, options);
        Json r(agent.Call(VMDETECT, ExecParam("node-1", false, false, 1, "", kPassword)));
        ASSERT_TRUE(r);
        ASSERT_FALSE(ElevatedCalls(p).empty());
        ExpectProbeValues(r.get());
        EXPECT_TRUE(Contains(ReadFile(p.log()), "the probes as root failed"));

        // One that ends by a signal (the shell answers 128 + 11) is none
        // either.
        WriteFile(p.agent(), "#!/bin/sh\nkill -SEGV $$\n", 0755);
        ASSERT_EQ(0, chown(p.agent().c_str(), 65534, 65534));
        const size_t runs = ElevatedCalls(p).size();
        Json crashed(agent.Call(VMDETECT, ExecParam("node-1", false, false, 1, "", kPassword)));
        ASSERT_TRUE(crashed);
        EXPECT_EQ(runs + 1, ElevatedCalls(p).size());
        ExpectProbeValues(crashed.get());
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentCheckMachine, LockQueryAnswersTheLockState) {
    RunSandboxed([](const Places& p) {
        {
            Agent agent(p);
            CheckReply free = Check(agent, kLockQuery);
            EXPECT_GE(free.ret, 0);
            EXPECT_EQ("", free.text);
            EXPECT_EQ(0, free.len);
            Json started(agent.Call(EXECCMD, ExecParam("trovbackupvol --run", false, true)));
            ASSERT_GT(StandinPid(p, "trovbackupvol"), 0);
            EXPECT_EQ(-2, Check(agent, kLockQuery).ret);
            kill(StandinPid(p, "trovbackupvol"), SIGKILL);
        }
        LockHolder other("/var/lib/trov_cache/backup.bat");
        Agent second(p);
        EXPECT_EQ(-2, Check(second, kLockQuery).ret);
    });
}

TEST(AgentCheckMachine, RunsTheCheckAndReturnsItsOutputOnOneLine) {
    RunSandboxed([](const Places& p) {
        Agent agent(p);
        EXPECT_EQ(0, Check(agent, "ls").ret);  // not a machine check: nothing runs
        EXPECT_EQ("", Check(agent, "ls").text);

        const std::string program = MakeCheckProgram(p, "{\n\t\"Disk\" : \"ok\",\n\t\"Memory\" : 1\n}\n", 3);
        CheckReply r = Check(agent, program + " --all");
        EXPECT_EQ(3, r.ret);
        EXPECT_EQ("{  \"Disk\" : \"ok\",  \"Memory\" : 1 } ", r.text);
        EXPECT_EQ(static_cast<long long>(r.text.size()), r.len);
        EXPECT_FALSE(FileExists(p.boot + "/.checkmachinetxt"));

        // Too much output: refused, and gone.
        MakeCheckProgram(p, std::string(300000, 'o'));
        CheckReply big = Check(agent, program);
        EXPECT_EQ(-1, big.ret);
        EXPECT_EQ("", big.text);
        EXPECT_FALSE(FileExists(p.boot + "/.checkmachinetxt"));

        // A command line longer than 1,022 characters is refused, not cut.
        WriteFile(p.rec + "/check.out", "x");
        const std::string longCommand = "touch " + p.rec + "/ran; " + program + " #" + std::string(1000, 'l');
        EXPECT_EQ(-1, Check(agent, longCommand).ret);
        EXPECT_FALSE(FileExists(p.rec + "/ran"));
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentCheckMachine, APlantedLinkIsNeverWrittenThrough) {
    RunSandboxed([](const Places& p) {
        const std::string victim = p.rec + "/victim";
        WriteFile(victim, "precious", 0600);
        ASSERT_EQ(0, symlink(victim.c_str(), (p.boot + "/.checkmachinetxt").c_str()));
        const std::string program = MakeCheckProgram(p, "checked\n");
        Agent agent(p);
        CheckReply r = Check(agent, program);
        EXPECT_EQ(0, r.ret);
        EXPECT_EQ("checked ", r.text);
        EXPECT_EQ("precious", ReadFile(victim));
        struct stat st;
        ASSERT_EQ(0, stat(victim.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentCheckMachine, TheCloudInstanceIdGoesInFrontOfTheNodeUuid) {
    RunSandboxed([](const Places& p) {
        const std::string output = "{ \"NodeUUID\" : \"4c4c4544-0042\", \"OS\" : \"Linux\" }";
        const std::string program = MakeCheckProgram(p, output);
        {
            // No metadata service: the text as it is.
            Agent agent(p);
            EXPECT_EQ(output, Check(agent, program).text);
            agent.CloseInput();
            EXPECT_EQ(0, agent.WaitExit());
        }
        ASSERT_TRUE(trovtest::SetUpLoopback({"169.254.169.254/32"}));
        std::string answer = "i-0abc";
        trovtest::TcpServer metadata("169.254.169.254", 80, [&](int fd, const std::string&) {
            trovtest::SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" +
                                      answer);
        });
        ASSERT_TRUE(metadata.ok());
        Agent agent(p);
        CheckReply r = Check(agent, program);
        EXPECT_EQ("{ \"NodeUUID\" : \"i-0abc--4c4c4544-0042\", \"OS\" : \"Linux\" }", r.text);
        EXPECT_EQ(static_cast<long long>(output.size() + 8), r.len);
        ASSERT_FALSE(metadata.requests().empty());
        EXPECT_TRUE(Contains(metadata.requests().back(), "GET /latest/meta-data/instance-id")) << metadata.requests().back();

        answer = "not-an-instance";
        EXPECT_EQ(output, Check(agent, program).text);
        agent.CloseInput();
        EXPECT_EQ(0, agent.WaitExit());
    });
}

TEST(AgentCheckMachine, AsUserTheAccountMustHaveRootRights) {
    RunSandboxed([](const Places& p) {
        const std::string program = MakeCheckProgram(p, "as root\n");
        {
            Agent agent(p, AsNobody(p));
            EXPECT_EQ(1, Check(agent, "ls", "", kPassword).ret);
            CheckReply bySudo = Check(agent, program, "", kPassword);
            EXPECT_EQ(0, bySudo.ret);
            EXPECT_EQ("as root ", bySudo.text);
            EXPECT_EQ(7013, Check(agent, program, "", "wrong").ret);
            EXPECT_EQ(7003, Check(agent, program, "admin", "wrong").ret);
            CheckReply bySu = Check(agent, program, "admin", kPassword);
            EXPECT_EQ(0, bySu.ret);
            EXPECT_EQ("as root ", bySu.text);
            agent.CloseInput();
            EXPECT_EQ(0, agent.WaitExit());
        }
        Agent notRoot(p, AsNobody(p, {{"FAKE_UID", "1000"}}));
        EXPECT_EQ(7002, Check(notRoot, program, "admin", kPassword).ret);
    });
}
