// trovagent: our stand-in for the product's agent daemon. "trovagent start"
// creates the System V message queue of the fixed key (0600) and starts a
// daemon that answers every request of type 1 with a message addressed to
// the requester's process id that echoes the device's name; "trovagent stop"
// ends the daemon and removes the queue. See README.md for its settings,
// fault switches and trace.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "trovagent_def.h"

extern char** environ;

namespace {

// Start, stop and status all use this one key, so each finds the queue the others made.
constexpr key_t kQueueKey = static_cast<key_t>(0xED90F76B);

// Directory of the settings, the trace and the pid file: TROVAGENT_STANDIN_DIR,
// else the program's own directory.
std::string StandinDir() {
    const char* dir = getenv("TROVAGENT_STANDIN_DIR");
    if (dir && *dir) return dir;
    char path[4096];
    // readlink does not NUL-terminate, so its returned count gives the length. On failure the
    // current directory is used.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return ".";
    std::string exe(path, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

std::string File(const char* name) { return StandinDir() + "/" + name; }

// The file is re-read on every Setting call, so an edited file takes effect from the next request
// without a restart. Lines split at the first '=' with no trimming, so "delay_ms = 5" sets the key
// "delay_ms ". A later duplicate key wins.
std::map<std::string, std::string> Settings() {
    std::map<std::string, std::string> values;
    std::ifstream in(File("trovagent.conf"));
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

long Setting(const char* key, long fallback = 0) {
    auto values = Settings();
    auto it = values.find(key);
    return it == values.end() ? fallback : strtol(it->second.c_str(), nullptr, 10);
}

// Keeps each traced value on one line: a tab becomes \x09, a newline \n and a backslash \\, while
// bytes from 0x80 up pass unchanged.
std::string Escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    return out;
}

void Trace(const std::string& line) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char stamp[48];
    snprintf(stamp, sizeof(stamp), "%lld.%09ld ", static_cast<long long>(now.tv_sec), now.tv_nsec);
    // The file is opened for each line with O_APPEND, so the daemon and the start and stop
    // commands can all add lines to the same trace.
    int fd = open(File("trovagent.trace").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    std::string text = stamp + line + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

void TraceCall(const char* command) {
    Trace(std::string("call ") + command + " pid=" + std::to_string(getpid()) + " uid=" + std::to_string(getuid()));
    for (char** env = environ; *env; ++env) Trace(std::string("env ") + Escaped(*env));
}

// The process whose id the pid file holds, when it is a living trovagent.
pid_t RunningDaemon() {
    std::ifstream in(File("trovagent.pid"));
    long pid = 0;
    if (!(in >> pid) || pid <= 1) return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // The command name lies between the first '(' and the last ')', because the name itself may
    // contain ')'. The state letter is two characters after that. A zombie, a dead process or one
    // not named trovagent counts as no daemon, so a reused pid is not taken for it.
    size_t open_paren = line.find('('), close_paren = line.rfind(')');
    if (open_paren == std::string::npos || close_paren == std::string::npos || close_paren + 2 >= line.size())
        return 0;
    std::string comm = line.substr(open_paren + 1, close_paren - open_paren - 1);
    char state = line[close_paren + 2];
    if (comm != "trovagent" || state == 'Z' || state == 'X') return 0;
    return static_cast<pid_t>(pid);
}

// Set by the SIGTERM handler. The handler is installed without SA_RESTART, so a blocked msgrcv
// returns EINTR and Serve checks the flag.
volatile sig_atomic_t g_stop = 0;
void OnTerm(int) { g_stop = 1; }

bool Lingers() { return Setting("linger") != 0; }

// Checks what a request names before it is answered: the device must be a
// block device, and a cache file, when one is named, a regular file.
std::string Refusal(const trovmsgbuf& request) {
    struct stat st;
    if (stat(request.dev_name, &st) != 0 || !S_ISBLK(st.st_mode)) return "device is not a block device";
    if (request.cache_path[0] && (stat(request.cache_path, &st) != 0 || !S_ISREG(st.st_mode)))
        return "cache file is missing";
    return {};
}

void Serve(int queue) {
    for (;;) {
        trovmsgbuf request;
        memset(&request, 0, sizeof(request));
        ssize_t n = msgrcv(queue, &request, TROVAGENT_MSG_SIZE, TROVAGENT_MSG_REQUEST_TYPE, 0);
        if (n < 0) {
            if (errno == EINTR) {
                // SIGTERM ends the loop unless linger is set; with linger on, the flag is cleared
                // and the daemon keeps serving.
                if (g_stop && !Lingers()) return;
                g_stop = 0;
                continue;
            }
            // Any other failure, such as stop removing the queue, ends serving. With linger on,
            // the process stays alive and paused, and a SIGTERM only wakes pause.
            Trace("queue gone: " + std::string(strerror(errno)));
            if (Lingers()) {
                for (;;) pause();  // stays until killed
            }
            return;
        }
        // These fields come from another process and may fill their arrays, so they are cut to
        // strings before use.
        request.dev_name[sizeof(request.dev_name) - 1] = '\0';
        request.cache_path[sizeof(request.cache_path) - 1] = '\0';
        std::string line = "request from=" + std::to_string(request.pid) + " dev=" + Escaped(request.dev_name) +
                           " cache=" + Escaped(request.cache_path);
        if (request.dev_name[0] == '\0') {
            Trace(line + " -> ignored (no device)");
            continue;
        }
        if (Setting("no_answer")) {
            Trace(line + " -> no answer (fault)");
            continue;
        }
        long delay_ms = Setting("delay_ms");
        if (delay_ms > 0) {
            // nanosleep leaves the remaining time in wait, so an interrupted sleep resumes instead
            // of starting over. Example: 1500 ms gives 1 s and 500000000 ns.
            struct timespec wait{delay_ms / 1000, (delay_ms % 1000) * 1000000L};
            while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
            }
        }
        std::string refusal = Refusal(request);
        trovmsgbuf answer = request;
        // The answer's type is the requester's pid, so each client can receive only its own
        // answer; everything else echoes the request.
        answer.mtype = request.pid;
        // An empty device name marks both a refusal and the empty_name fault in the answer.
        if (Setting("empty_name") || !refusal.empty()) answer.dev_name[0] = '\0';
        // The line goes to the trace before the answer: whoever holds the
        // answer finds its request traced.
        std::string outcome = "answered";
        if (answer.dev_name[0] == '\0') outcome += refusal.empty() ? " with an empty name (fault)" : " refused: " + refusal;
        if (delay_ms > 0) outcome += " after " + std::to_string(delay_ms) + " ms";
        Trace(line + " -> " + outcome);
        if (msgsnd(queue, &answer, TROVAGENT_MSG_SIZE, 0) != 0) Trace(line + " -> send failed: " + strerror(errno));
    }
}

int Start() {
    TraceCall("start");
    // A nonzero start_status makes start return that status before it touches the queue.
    if (long status = Setting("start_status")) return static_cast<int>(status);
    // Running means both a live daemon and the queue. If either is missing, a fresh queue and
    // daemon are made.
    if (RunningDaemon() && msgget(kQueueKey, 0) >= 0) {
        Trace("start: already running");
        return 0;
    }
    int queue = msgget(kQueueKey, IPC_CREAT | IPC_EXCL | 0600);
    if (queue < 0 && errno == EEXIST) {
        // A queue without its daemon, left by an earlier run.
        int stale = msgget(kQueueKey, 0);
        if (stale >= 0) msgctl(stale, IPC_RMID, nullptr);
        queue = msgget(kQueueKey, IPC_CREAT | IPC_EXCL | 0600);
    }
    if (queue < 0) {
        fprintf(stderr, "trovagent: cannot create the message queue: %s\n", strerror(errno));
        Trace(std::string("start failed: ") + strerror(errno));
        return 1;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        msgctl(queue, IPC_RMID, nullptr);
        return 1;
    }
    if (pid == 0) {
        // setsid detaches the daemon from the caller's session and terminal, and its standard
        // streams then go to /dev/null.
        setsid();
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        close_range(3, ~0u, 0);  // never keep a caller's pipe open
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = OnTerm;
        sigaction(SIGTERM, &action, nullptr);
        signal(SIGHUP, SIG_IGN);
        Trace("daemon pid=" + std::to_string(getpid()) + " queue=" + std::to_string(queue));
        Serve(queue);
        Trace("daemon ends");
        _exit(0);
    }
    // The parent writes the pid file only after fork, so the daemon may be serving before the file
    // exists. If the file cannot be written, status reports 3.
    FILE* pidfile = fopen(File("trovagent.pid").c_str(), "w");
    if (pidfile) {
        fprintf(pidfile, "%d\n", static_cast<int>(pid));
        fclose(pidfile);
    }
    return 0;
}

int Stop() {
    TraceCall("stop");
    if (long status = Setting("stop_status")) return static_cast<int>(status);
    if (pid_t pid = RunningDaemon()) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 100 && RunningDaemon() == pid; ++i) usleep(10000);
    }
    int queue = msgget(kQueueKey, 0);
    // The queue is removed whether or not the daemon has left. This makes a lingering daemon's
    // msgrcv fail, and it then pauses.
    if (queue >= 0) msgctl(queue, IPC_RMID, nullptr);
    // A daemon that is still alive, as a lingering one is, keeps its pid file.
    if (!RunningDaemon()) unlink(File("trovagent.pid").c_str());
    Trace("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc == 2 ? argv[1] : "";
    if (command == "start") return Start();
    if (command == "stop") return Stop();
    // status exits 0 only when the daemon and the queue both exist, and 3 otherwise; unknown
    // commands exit 2.
    if (command == "status") return RunningDaemon() && msgget(kQueueKey, 0) >= 0 ? 0 : 3;
    fprintf(stderr, "usage: trovagent start|stop|status\n");
    return 2;
}
