#include "agent_sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "trovcpp/unique_fd.h"
#include "trovtest.h"

namespace eatest {

namespace {

constexpr key_t kIpcKey = static_cast<key_t>(0xED90F76B);
constexpr size_t kMonitorSize = 4245946;

// Programs of the client directory and the script that plays each.
const char* const kToolNames[] = {"trovbackupvol", "TrovBackupVol", "trovbmr", "trovmonitor", "driverinstall",
                                  "killall"};
const char* const kMountNames[] = {"mount", "umount"};
// The fake su and sudo stand over the real ones: the clean-up removes the
// client directory and then still runs commands through them.
const char* const kElevationPrograms[] = {"/usr/bin/su", "/usr/bin/sudo"};

// The stand-in scripts, as the source tree has them and as the sandbox's
// copies.
const char* const kStandinSources[] = {"tests/agent/standins/agent-tool.sh", "tests/agent/standins/fake-su.sh",
                                       "tests/support/standins/mount-standin.sh"};

std::string StandinCopy(const Places& places, const std::string& name) {
    return places.standins + "/" + name;
}

using trovtest::MustSh;

void Link(const std::string& target, const std::string& link) {
    if (symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("cannot link " + link);
}

// A copy of the program, mode 0755 (in-process: the sandbox is set up
// hundreds of times, and a shell with cp and chmod costs more than the copy).
void CopyProgram(const std::string& from, const std::string& to) {
    const trov::UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    const trov::UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
    if (!in || !out) throw std::runtime_error("cannot copy " + from + " to " + to + ": " + strerror(errno));
    struct stat st {};
    if (fstat(in.get(), &st) != 0) throw std::runtime_error("cannot stat " + from);
    for (off_t left = st.st_size; left > 0;) {
        const ssize_t n = sendfile(out.get(), in.get(), nullptr, static_cast<size_t>(left));
        if (n <= 0) throw std::runtime_error("cannot copy " + from + " to " + to + ": " + strerror(errno));
        left -= n;
    }
    if (fchmod(out.get(), 0755) != 0) throw std::runtime_error("cannot set the mode of " + to);
}

void SetUpSandbox(const Places& p) {
    for (const char* dir : {"/run", "/var/lib", "/tmp"}) {
        trovtest::MountTmpfsKeepingTrees(dir, strcmp(dir, "/tmp") == 0 ? "mode=1777" : "mode=0755");
    }
    for (const std::string& dir : {p.root, p.work, p.boot, p.rec, p.rec + "/mount", p.standins, p.kit(),
                                   std::string("/var/lib/trov_cache")}) {
        if (mkdir(dir.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + dir);
    }
    CopyProgram(AgentBinary(), p.agent());
    for (const char* source : kStandinSources) {
        const std::string path = source;
        CopyProgram(trovtest::SourceDir() + "/" + path, StandinCopy(p, path.substr(path.rfind('/') + 1)));
    }
    FillKit(p, p.kit());
    const std::string fake = StandinCopy(p, "fake-su.sh");
    for (const char* program : kElevationPrograms) {
        if (mount(fake.c_str(), program, nullptr, MS_BIND, nullptr) != 0) {
            throw std::runtime_error(std::string("cannot put the fake over ") + program + ": " + strerror(errno));
        }
    }
}

}  // namespace

void FillKit(const Places& places, const std::string& kit) {
    for (const char* name : kToolNames) Link(StandinCopy(places, "agent-tool.sh"), kit + "/" + name);
    for (const char* name : kMountNames) Link(StandinCopy(places, "mount-standin.sh"), kit + "/" + name);
}

namespace {

int Decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

char ProcessState(pid_t pid) {
    std::string stat = trovtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

// The wait status of a process that has ended and is not reaped yet (the
// "exit_code" field of /proc/<pid>/stat).
bool ZombieStatus(pid_t pid, int& status) {
    std::string stat = trovtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::vector<std::string> fields;  // from field 3 on
    size_t pos = close + 2;
    while (pos < stat.size()) {
        size_t blank = stat.find(' ', pos);
        fields.push_back(stat.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos));
        if (blank == std::string::npos) break;
        pos = blank + 1;
    }
    constexpr size_t kExitCodeField = 52 - 3;
    if (fields.size() <= kExitCodeField) return false;
    status = atoi(fields[kExitCodeField].c_str());
    return true;
}

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> Lines(const std::string& path) {
    return trovtest::SplitLines(trovtest::ReadFile(path));
}

const json_t* Lookup(const json_t* object, const std::string& path) {
    const json_t* node = object;
    size_t start = 0;
    while (node) {
        size_t dot = path.find('.', start);
        std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        node = json_object_get(node, key.c_str());
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return node;
}

}  // namespace

std::string AgentBinary() {
    return TROV_EA_BINARY;
}

void RunSandboxed(const std::function<void(const Places&)>& body) {
    const int flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUTS;
    int rc = trovtest::RunInNamespaces(flags, [&]() -> int {
        signal(SIGPIPE, SIG_IGN);
        Places places;
        SetUpSandbox(places);
        body(places);
        fflush(nullptr);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(0, rc) << "the sandboxed part failed (see above)";
}

AgentOptions AsNobody(const Places& places, const std::map<std::string, std::string>& env) {
    MustSh("chown -R 65534:65534 '" + places.root + "' /var/lib/trov_cache");
    AgentOptions options;
    options.uid = 65534;
    options.gid = 65534;
    options.env = {{"FAKE_PW", kFakePassword}};
    for (const auto& [k, v] : env) options.env[k] = v;
    return options;
}

Agent::Agent(const Places& places, AgentOptions options) : places_rec_(places.rec) {
    std::vector<std::string> args = {options.program.empty() ? places.agent() : options.program};
    if (options.defaultArgs) {
        args.insert(args.end(), {"--targetworkdir", places.work, "--zelrootdir", places.zelroot});
    }
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"TROV_TEST_REC", places.rec},
        {"TROV_STANDIN_DIR", places.rec + "/mount"},
    };
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    int toAgent[2], fromAgent[2], pidPipe[2];
    if (pipe2(toAgent, O_CLOEXEC) != 0 || pipe2(fromAgent, O_CLOEXEC) != 0 || pipe2(pidPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string errors = places.rec + "/agent.stderr." + std::to_string(NowMs());
    int errFd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    unlink((places.rec + "/agent.stderr").c_str());
    symlink(errors.c_str(), (places.rec + "/agent.stderr").c_str());
    fflush(nullptr);
    parent_ = fork();
    if (parent_ == 0) {
        // The sacrificial parent: starts the agent and lives on, without
        // reaping it, until it is killed.
        if (options.gid && setgid(options.gid) != 0) _exit(120);
        if (options.uid && (setgroups(0, nullptr) != 0 || setuid(options.uid) != 0)) _exit(121);
        signal(SIGCHLD, SIG_DFL);
        pid_t agent = fork();
        if (agent == 0) {
            dup2(toAgent[0], 0);
            dup2(fromAgent[1], 1);
            dup2(errFd, 2);
            signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (write(pidPipe[1], &agent, sizeof agent) != sizeof agent) _exit(122);
        for (int fd : {toAgent[0], toAgent[1], fromAgent[0], fromAgent[1], pidPipe[0], pidPipe[1], errFd}) close(fd);
        for (;;) pause();
    }
    close(toAgent[0]);
    close(fromAgent[1]);
    close(pidPipe[1]);
    close(errFd);
    in_ = toAgent[1];
    out_ = fromAgent[0];
    if (read(pidPipe[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = -1;
    close(pidPipe[0]);
    if (pid_ <= 0) throw std::runtime_error("the agent did not start");
}

Agent::~Agent() {
    if (!exited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        WaitExit(10000);
    }
    if (!parentReaped_ && parent_ > 0) {
        kill(parent_, SIGKILL);
        waitpid(parent_, nullptr, 0);
    }
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

void Agent::Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("writing to the agent failed: ") + strerror(errno));
        done += static_cast<size_t>(n);
    }
}

void Agent::Send(int seq, int fn, const std::string& param) {
    Write("{\"ver\": 1, \"type\": 1, \"seq\": " + std::to_string(seq) + ", \"fn\": " + std::to_string(fn) +
          ", \"status\": 0, \"param\": " + param + "}\n");
}

std::string Agent::ReadFrame(int timeoutMs) {
    const long long end = NowMs() + timeoutMs;
    for (;;) {
        size_t nul = buffered_.find('\0');
        if (nul != std::string::npos && buffered_.size() >= nul + 3) {
            std::string frame = buffered_.substr(0, nul + 3);
            buffered_.erase(0, nul + 3);
            return frame;
        }
        if (ended_ || out_ < 0) return {};
        const long long left = end - NowMs();
        if (left <= 0) return {};
        struct pollfd pfd = {out_, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        char chunk[65536];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        buffered_.append(chunk, static_cast<size_t>(n));
    }
}

std::string Agent::ReadAvailable(int timeoutMs) {
    const long long end = NowMs() + timeoutMs;
    while (!ended_ && out_ >= 0) {
        const long long left = end - NowMs();
        if (left <= 0) break;
        struct pollfd pfd = {out_, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char chunk[65536];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            ended_ = true;
            break;
        }
        buffered_.append(chunk, static_cast<size_t>(n));
    }
    std::string all;
    all.swap(buffered_);
    return all;
}

json_t* Agent::Call(int fn, const std::string& param, int timeoutMs) {
    const int seq = ++seq_;
    Send(seq, fn, param);
    std::string frame = ReadFrame(timeoutMs);
    json_t* root = ParseFrame(frame);
    if (!root) {
        ADD_FAILURE() << "no reply to procedure " << fn << " (" << param.substr(0, 200) << ")";
        return nullptr;
    }
    EXPECT_EQ(seq, Int(root, "seq"));
    EXPECT_EQ(fn, Int(root, "fn"));
    EXPECT_EQ(2, Int(root, "type"));
    EXPECT_EQ(0, Int(root, "status"));
    json_t* p = json_object_get(root, "param");
    json_incref(p);
    json_decref(root);
    return p;
}

void Agent::CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void Agent::CloseOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
}

void Agent::WaitUntilBlocked() {
    trovtest::WaitUntilSleeping(pid_);
}

int Agent::WaitExit(int timeoutMs) {
    if (exited_) return exitCode_;
    const long long end = NowMs() + timeoutMs;
    while (NowMs() < end) {
        // Ended under its parent, which does not reap it: the status from
        // the zombie...
        int status = 0;
        if (ProcessState(pid_) == 'Z' && ZombieStatus(pid_, status)) {
            exited_ = true;
            exitCode_ = Decode(status);
            return exitCode_;
        }
        // ...or, once the parent is gone, adopted and reaped here.
        CheckParent();
        if (parentReaped_ && waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            exitCode_ = Decode(status);
            return exitCode_;
        }
        usleep(5000);
    }
    return -1;
}

void Agent::CheckParent() {
    int status = 0;
    if (!parentReaped_ && waitpid(parent_, &status, WNOHANG) == parent_) {
        parentReaped_ = true;
        parentKilled_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
}

bool Agent::ParentKilled() {
    WaitFor(
        [&] {
            CheckParent();
            return parentReaped_;
        },
        5000);
    return parentKilled_;
}

bool Agent::ParentAlive() {
    usleep(100 * 1000);  // a parent the agent killed has died by now
    CheckParent();
    return !parentReaped_;
}

std::string Agent::Errors() const {
    return trovtest::ReadFile(places_rec_ + "/agent.stderr");
}

json_t* ParseFrame(const std::string& frame) {
    size_t nul = frame.find('\0');
    if (nul == std::string::npos || frame.compare(nul, 3, std::string("\0\n\n", 3)) != 0) return nullptr;
    json_error_t error;
    return json_loadb(frame.data(), nul, 0, &error);
}

long long Int(const json_t* object, const std::string& path) {
    const json_t* node = Lookup(object, path);
    return json_is_integer(node) ? json_integer_value(node) : -999;
}

std::string Str(const json_t* object, const std::string& path) {
    const json_t* node = Lookup(object, path);
    return json_is_string(node) ? std::string(json_string_value(node), json_string_length(node)) : "<missing>";
}

std::string Quote(const std::string& text) {
    json_t* s = json_stringn(text.data(), text.size());
    char* dumped = json_dumps(s, JSON_ENCODE_ANY);
    std::string out = dumped ? dumped : "\"\"";
    free(dumped);
    json_decref(s);
    return out;
}

std::string ExecParam(const std::string& cmd, bool msgMode, bool blockMode, int jobid, const std::string& user,
                      const std::string& pwd, int sudo) {
    return "{\"str\": " + Quote(cmd) + ", \"msg_mode\": " + (msgMode ? "true" : "false") +
           ", \"block_mode\": " + (blockMode ? "true" : "false") + ", \"jobid\": " + std::to_string(jobid) +
           ", \"user\": " + Quote(user) + ", \"passwd\": " + Quote(pwd) + ", \"sudoflag\": " + std::to_string(sudo) +
           "}";
}

std::string PingParam(const std::string& text) {
    return "{\"str\": " + Quote(text) + "}";
}

std::string MountParam(const std::string& location, const std::string& point, const std::string& user,
                       const std::string& pwd) {
    return "{\"location\": " + Quote(location) + ", \"user\": " + Quote(user) + ", \"pwd\": " + Quote(pwd) +
           ", \"point\": " + Quote(point) + "}";
}

std::vector<std::string> ToolCalls(const Places& places) {
    return Lines(places.rec + "/calls");
}

std::vector<std::string> ElevatedCalls(const Places& places) {
    return Lines(places.rec + "/elevated");
}

bool WaitForToolCall(const Places& places, const std::string& line, int timeoutMs) {
    return WaitFor(
        [&] {
            for (const std::string& call : ToolCalls(places)) {
                if (call == line) return true;
            }
            return false;
        },
        timeoutMs);
}

pid_t StandinPid(const Places& places, const std::string& tool, int timeoutMs) {
    const std::string path = places.rec + "/" + tool + ".pid";
    pid_t pid = 0;
    WaitFor(
        [&] {
            pid = static_cast<pid_t>(atoi(trovtest::ReadFile(path).c_str()));
            return pid > 0;
        },
        timeoutMs);
    return pid;
}

pid_t BackgroundChild(const Places& places, const std::string& command) {
    const std::string log = trovtest::ReadFile(places.log());
    const std::string marker = "cmd=" + command + ", child pid=";
    size_t at = log.rfind(marker);
    return at == std::string::npos ? 0 : static_cast<pid_t>(atoi(log.c_str() + at + marker.size()));
}

bool Reaped(pid_t pid) {
    return ProcessState(pid) == 0;
}

bool WaitBackgroundEnd(const Places& places, const std::string& command, int timeoutMs) {
    pid_t child = 0;
    return WaitFor(
        [&] {
            if (child <= 0) child = BackgroundChild(places, command);
            return child > 0 && Reaped(child);
        },
        timeoutMs);
}

bool Ended(pid_t pid) {
    char state = ProcessState(pid);
    return state == 0 || state == 'Z' || state == 'X';
}

bool WaitEnded(pid_t pid, int timeoutMs) {
    return WaitFor([&] { return Ended(pid); }, timeoutMs);
}

JobMonitor::JobMonitor(int mode) {
    id_ = shmget(kIpcKey, kMonitorSize, IPC_CREAT | mode);
    if (id_ < 0) throw std::runtime_error(std::string("shmget failed: ") + strerror(errno));
    void* p = shmat(id_, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) throw std::runtime_error("shmat failed");
    base_ = static_cast<unsigned char*>(p);
    memset(base_, 0, kMonitorSize);
}

JobMonitor::~JobMonitor() {
    if (base_) shmdt(base_);
}

void JobMonitor::U16(size_t offset, unsigned value) {
    for (int i = 0; i < 2; ++i) base_[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

void JobMonitor::U32(size_t offset, unsigned value) {
    for (int i = 0; i < 4; ++i) base_[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

void JobMonitor::U64(size_t offset, unsigned long long value) {
    for (int i = 0; i < 8; ++i) base_[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

void JobMonitor::Text(size_t offset, const std::string& text) {
    memcpy(base_ + offset, text.c_str(), text.size() + 1);
}

void JobMonitor::Remove() {
    shmctl(id_, IPC_RMID, nullptr);
}

void WriteJobResult(const Places& places, const JOB_RESULT& record, int copies) {
    std::string bytes;
    for (int i = 0; i < copies; ++i) bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
    trovtest::WriteFile(places.jobResult(), bytes, 0666);
}

LockHolder::LockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1 || ok != 'y') throw std::runtime_error("cannot hold the lock " + path);
    close(ready[0]);
}

LockHolder::~LockHolder() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int ExpectedSockets() {
    std::set<std::string> physical, processors;
    for (const std::string& line : trovtest::SplitLines(trovtest::ReadFile("/proc/cpuinfo"))) {
        if (line.rfind("physical id", 0) == 0) physical.insert(line);
        if (line.rfind("processor", 0) == 0) processors.insert(line);
    }
    size_t n = physical.empty() ? processors.size() : physical.size();
    return static_cast<int>(std::min<size_t>(n, 255));
}

bool CpuFlagsSayHypervisor() {
    for (const std::string& line : trovtest::SplitLines(trovtest::ReadFile("/proc/cpuinfo"))) {
        if (line.rfind("flags", 0) == 0 && line.find("hypervisor") != std::string::npos) return true;
    }
    return false;
}

int ExpectedUek() {
    struct utsname u;
    uname(&u);
    std::string release = u.release;
    for (char& c : release) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return release.find("uek") != std::string::npos ? 1 : 0;
}

bool FileExists(const std::string& path) {
    return trovtest::Exists(path);
}

bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
    const long long end = NowMs() + timeoutMs;
    for (;;) {
        if (cond()) return true;
        if (NowMs() >= end) return false;
        usleep(20000);
    }
}

}  // namespace eatest
