// Black-box tests of the agent program trov_ea: a sandbox of namespaces per
// test, a fresh copy of the agent with a sacrificial parent process (the
// agent kills its parent and removes itself when it cleans up), recording
// stand-ins for the product's tools in the client directory, and the
// server's side of the protocol over pipes.
#pragma once

#include <jansson.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "job.h"

namespace eatest {

// The agent program of this build.
std::string AgentBinary();

// Fixed places inside the sandbox (a tmpfs over /run).
struct Places {
    std::string root = "/run/trov-sbx";
    std::string work = root + "/work";       // --targetworkdir
    std::string boot = root + "/boot";       // the agent's own directory
    std::string zelroot = root + "/zelroot";  // --zelrootdir
    std::string rec = root + "/rec";         // what the stand-ins record
    std::string standins = root + "/standins";  // the stand-in scripts' copies
    std::string kit() const { return work + "/linux-trov-client"; }
    std::string agent() const { return boot + "/trov_ea"; }
    std::string log() const { return work + "/logs/trov-agent.log"; }
    std::string activityLog() const { return work + "/logs/linuxtrovactivity.log"; }
    std::string jobResult() const { return work + "/logs/linuxtrovjobres"; }
};

// Runs body inside new mount, pid, IPC, network and UTS namespaces, with
// tmpfs over /run, /var/lib and /tmp, the directories of Places, the agent
// copied into boot and the stand-ins in the kit. Everything the agent runs
// is copied into the sandbox, so that an agent of another user reaches it
// wherever the checkout lies (below a directory of mode 0700, say).
// GoogleTest assertions in the body print as usual; the test fails when any
// of them failed.
void RunSandboxed(const std::function<void(const Places&)>& body);

// Puts the stand-ins (links to the sandbox's copies) into a client
// directory.
void FillKit(const Places& places, const std::string& kit);

struct AgentOptions {
    // Command-line arguments; by default --targetworkdir and --zelrootdir.
    std::vector<std::string> args;
    bool defaultArgs = true;
    uid_t uid = 0;  // the agent and its parent run as this user
    gid_t gid = 0;
    std::map<std::string, std::string> env;  // added to the agent's environment
    std::string program;                      // default: Places::agent()
};

// The password the fake su and sudo accept in the tests.
constexpr const char kFakePassword[] = "pw-for-the-test";

// Options for an agent that runs as nobody (the sandbox's directories and
// the cache directory are handed to that user), with the fakes' password.
AgentOptions AsNobody(const Places& places, const std::map<std::string, std::string>& env = {});

// A running agent under a sacrificial parent, both children of the sandbox.
class Agent {
public:
    explicit Agent(const Places& places, AgentOptions options = {});
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    pid_t pid() const { return pid_; }
    pid_t parent() const { return parent_; }

    // Writes bytes to the agent's input.
    void Write(const std::string& bytes);
    // Sends one request line.
    void Send(int seq, int fn, const std::string& param);
    // The next reply frame (text, NUL, "\n\n"), empty when the output ended
    // or nothing came within timeoutMs.
    std::string ReadFrame(int timeoutMs = 60000);
    // Whatever the agent wrote within timeoutMs (up to its end).
    std::string ReadAvailable(int timeoutMs);
    // Sends a request and returns the reply's param (null when no reply).
    json_t* Call(int fn, const std::string& param, int timeoutMs = 60000);
    // Ends the agent's input.
    void CloseInput();
    // Stops reading the agent's output (a reply then fails with SIGPIPE).
    void CloseOutput();
    // Waits until the agent sleeps in a system call.
    void WaitUntilBlocked();
    // Exit code of the agent (128 + signal), -1 when it did not end in time.
    int WaitExit(int timeoutMs = 30000);
    // Whether the parent was killed (SIGKILL); waits a little for its end.
    bool ParentKilled();
    // Whether the parent lives.
    bool ParentAlive();
    // What the agent wrote on standard error.
    std::string Errors() const;

private:
    std::string places_rec_;
    pid_t pid_ = -1;
    pid_t parent_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
    bool ended_ = false;
    void CheckParent();

    bool parentReaped_ = false;
    bool parentKilled_ = false;
    bool exited_ = false;
    int exitCode_ = -1;
    int seq_ = 0;
};

// Owns a JSON value.
struct JsonFree {
    void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonFree>;

// The parsed reply frame (null when it is none).
json_t* ParseFrame(const std::string& frame);
// Values of a JSON object by key path ("vol.name"); -999 / "<missing>".
long long Int(const json_t* object, const std::string& path);
std::string Str(const json_t* object, const std::string& path);

// Request parameters.
std::string ExecParam(const std::string& cmd, bool msgMode, bool blockMode, int jobid = 1,
                      const std::string& user = "", const std::string& pwd = "", int sudo = 0);
std::string PingParam(const std::string& text);
std::string MountParam(const std::string& location, const std::string& point, const std::string& user = "",
                       const std::string& pwd = "");
std::string Quote(const std::string& text);  // a JSON string

// One line per stand-in call: "<tool> <arguments>", "[elevated] " in front
// of calls made through the fake su or sudo.
std::vector<std::string> ToolCalls(const Places& places);
// Calls of the fake su and sudo themselves.
std::vector<std::string> ElevatedCalls(const Places& places);
// Waits until a tool call line equal to line was recorded.
bool WaitForToolCall(const Places& places, const std::string& line, int timeoutMs = 20000);
// Pid the backup or bare-metal-recovery stand-in recorded at its start (0).
pid_t StandinPid(const Places& places, const std::string& tool, int timeoutMs = 20000);
// Pid of the agent's background child for a command, from the agent's log
// (0 when not found).
pid_t BackgroundChild(const Places& places, const std::string& command);
// True when the process is gone and reaped.
bool Reaped(pid_t pid);
// Waits until the background child of a command has ended and been reaped.
bool WaitBackgroundEnd(const Places& places, const std::string& command, int timeoutMs = 20000);
// True when the process is gone or has ended (a zombie).
bool Ended(pid_t pid);
bool WaitEnded(pid_t pid, int timeoutMs = 20000);

// The job-monitor segment under the fixed key, written by offsets.
class JobMonitor {
public:
    // Creates (or takes) the segment with permissions mode, zero-filled.
    explicit JobMonitor(int mode = 0666);
    ~JobMonitor();
    void U16(size_t offset, unsigned value);
    void U32(size_t offset, unsigned value);
    void U64(size_t offset, unsigned long long value);
    void Text(size_t offset, const std::string& text);
    void Remove();

private:
    int id_ = -1;
    unsigned char* base_ = nullptr;
};

// A JOB_RESULT written the way the backup program writes it.
void WriteJobResult(const Places& places, const JOB_RESULT& record, int copies = 1);

// Holds the agent's lock file in a separate process while alive.
class LockHolder {
public:
    explicit LockHolder(const std::string& path);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

private:
    pid_t pid_ = -1;
};

// What the platform probes should find, from /proc and uname: the number
// of sockets, whether the CPU flags name a hypervisor, an Oracle UEK kernel.
int ExpectedSockets();
bool CpuFlagsSayHypervisor();
int ExpectedUek();

bool FileExists(const std::string& path);
// Polls cond every 20 ms for up to timeoutMs.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 20000);

}  // namespace eatest
