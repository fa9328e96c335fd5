#include "simplecommand.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string_view>

#include "sigchld_hold.h"

namespace trovtest {

namespace {

// Characters that stand for themselves outside quotes.
bool IsLiteral(char c) { return isalnum(static_cast<unsigned char>(c)) || strchr("_./-+,:@%=", c) != nullptr; }

bool IsShellWord(const std::string& word) {
    static const std::set<std::string, std::less<>> kWords = {
        ".", ":", "[", "alias", "bg", "break", "cd", "chdir", "command", "continue", "echo", "eval",
        "exec", "exit", "export", "false", "fc", "fg", "getopts", "hash", "jobs", "kill", "local",
        "printf", "pwd", "read", "readonly", "return", "set", "shift", "test", "times", "trap", "true",
        "type", "ulimit", "umask", "unalias", "unset", "wait", "!", "{", "}", "case", "do", "done",
        "elif", "else", "esac", "fi", "for", "if", "in", "then", "until", "while"};
    return kWords.count(word) != 0;
}

struct RedirectionToken {
    std::string_view text;
    SimpleCommand::Redirection redirection;
};
constexpr RedirectionToken kRedirections[] = {
    {">/dev/null", {1, true}},
    {"1>/dev/null", {1, true}},
    {"2>/dev/null", {2, true}},
    {"2>&1", {2, false}},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The redirection that the token at line[i] is, if it is one.
const RedirectionToken* RedirectionAt(const std::string& line, size_t i) {
    for (const RedirectionToken& r : kRedirections) {
        const size_t end = i + r.text.size();
        if (line.compare(i, r.text.size(), r.text) == 0 && (end == line.size() || IsBlank(line[end]))) return &r;
    }
    return nullptr;
}

// One word from line[i] on: literal characters, '...' and "..." without
// anything the shell would expand. Advances i past it.
std::optional<std::string> WordAt(const std::string& line, size_t& i) {
    std::string word;
    while (i < line.size() && !IsBlank(line[i])) {
        const char c = line[i];
        if (c == '\'' || c == '"') {
            const size_t end = line.find(c, i + 1);
            if (end == std::string::npos) return std::nullopt;
            const std::string inner = line.substr(i + 1, end - i - 1);
            if (c == '"' && inner.find_first_of("$`\\") != std::string::npos) return std::nullopt;
            word += inner;
            i = end + 1;
        } else if (IsLiteral(c)) {
            word += c;
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return word;
}

}  // namespace

std::optional<SimpleCommand> ParseSimpleCommand(const std::string& line) {
    SimpleCommand command;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        if (i == line.size()) break;
        if (const RedirectionToken* r = RedirectionAt(line, i)) {
            command.redirections.push_back(r->redirection);
            i += r->text.size();
            continue;
        }
        std::optional<std::string> word = WordAt(line, i);
        if (!word) return std::nullopt;
        command.argv.push_back(std::move(*word));
    }
    if (command.argv.empty() || IsShellWord(command.argv[0])) return std::nullopt;
    // NAME=value ahead of the command is an assignment to the shell.
    if (command.argv[0].find('=') != std::string::npos) return std::nullopt;
    return command;
}

namespace {

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return out;
        }
    }
}

int Wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int RunSimpleCommand(const SimpleCommand& command, std::string* output) {
    int out[2] = {-1, -1};
    if (output && pipe2(out, O_CLOEXEC) != 0) return -1;
    SpawnActions actions;
    if (output) posix_spawn_file_actions_adddup2(actions.get(), out[1], 1);
    for (const SimpleCommand::Redirection& r : command.redirections) {
        if (r.to_null) {
            posix_spawn_file_actions_addopen(actions.get(), r.fd, "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0666);
        } else {
            posix_spawn_file_actions_adddup2(actions.get(), 1, r.fd);
        }
    }
    std::vector<char*> argv;
    for (const std::string& word : command.argv) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // As system() does: SIGCHLD is held while the child runs, so that a
    // handler of the test's that reaps children cannot take this one; the
    // child starts with the caller's mask.
    ChildSignalHold blocked;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &blocked.previous());
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, argv[0], actions.get(), &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (output) close(out[1]);
    if (err != 0) {
        if (output) close(out[0]);
        fprintf(stderr, "sh: %s: %s\n", argv[0], err == ENOENT ? "not found" : strerror(err));
        return err == ENOENT ? 127 : 126;
    }
    if (output) {
        *output = ReadAll(out[0]);
        close(out[0]);
    }
    return Wait(pid);
}

}  // namespace trovtest
