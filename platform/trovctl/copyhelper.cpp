#include "copyhelper.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "trovcpp/spawn.h"
#include "trovcpp/unique_fd.h"

extern char** environ;

namespace trovemu {

namespace {

constexpr size_t kMaxAnswer = 64 * 1024;

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (text.size() < kMaxAnswer) text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// The helper's answer: its CopyResult, or nothing when it gave none (it did
// not start, or died before answering).
std::optional<CopyResult> ParseAnswer(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    auto error = fields.find("error");
    if (error == fields.end() || error->second.empty()) return std::nullopt;
    char* end = nullptr;
    long value = strtol(error->second.c_str(), &end, 10);
    if (*end || value < 0 || value > 4095) return std::nullopt;
    CopyResult result;
    result.error = static_cast<int>(value);
    result.method = fields["method"];
    result.note = fields["note"];
    return result;
}

// Runs the helper with the source on its descriptor 3; its answer, or
// nothing with *why set.
std::optional<CopyResult> RunHelper(const std::string& helper, int source_fd, int64_t length, bool freeze,
                                    const std::string& pristine_clone, const std::string& hashes_file,
                                    const std::string& snapshot, std::string* why) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        *why = std::string("no pipe: ") + strerror(errno);
        return std::nullopt;
    }
    trov::UniqueFd reader(ends[0]), writer(ends[1]);
    // Above the descriptors the child is given, so that each dup2 clears
    // close-on-exec.
    trov::UniqueFd source(fcntl(source_fd, F_DUPFD_CLOEXEC, 10));
    if (!source) {
        *why = std::string("no descriptor: ") + strerror(errno);
        return std::nullopt;
    }
    trov::SpawnFileActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, writer.get(), 1);
    posix_spawn_file_actions_adddup2(&spawn.actions, source.get(), 3);
    const std::string length_text = std::to_string(length);
    std::vector<std::string> args = {helper, length_text, freeze ? "1" : "0", pristine_clone, hashes_file, snapshot};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Whatever signals the program blocks (it may take them on a thread of
    // its own), the helper begins with none blocked.
    const trov::SpawnAttributes attributes;
    int error = posix_spawn(&pid, helper.c_str(), &spawn.actions, &attributes.attr, argv.data(), environ);
    writer.reset();
    if (error != 0) {
        *why = std::string("helper not started: ") + strerror(error);
        return std::nullopt;
    }
    const std::string answer = ReadAll(reader.get());
    // With SIGCHLD ignored the child is reaped by the kernel (ECHILD): the
    // answer on the pipe is what counts.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::optional<CopyResult> result = ParseAnswer(answer);
    if (!result) *why = "helper gave no answer";
    return result;
}

}  // namespace

std::string CopyHelperPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&CopyHelperPath), &info) == 0 || !info.dli_fname) return {};
    std::string self = info.dli_fname;
    size_t slash = self.rfind('/');
    if (slash == std::string::npos) return {};
    std::string helper = self.substr(0, slash + 1) + kCopyHelper;
    return access(helper.c_str(), X_OK) == 0 ? helper : std::string();
}

CopyResult TakeCopy(const std::string& helper_path, int source_fd, dev_t dev, int64_t length, bool freeze,
                    const std::string& pristine_clone, const std::string& hashes_file, const std::string& snapshot) {
    std::string why = "no " + std::string(kCopyHelper);
    if (!helper_path.empty()) {
        std::optional<CopyResult> result =
            RunHelper(helper_path, source_fd, length, freeze, pristine_clone, hashes_file, snapshot, &why);
        if (result) {
            result->note = "by=helper " + result->note;
            return *result;
        }
        // Whatever a helper that died half-way left.
        for (const std::string& path : {pristine_clone, hashes_file, snapshot}) unlink(path.c_str());
    }
    CopyResult result = MakeCopy(source_fd, dev, length, freeze, pristine_clone, hashes_file, snapshot);
    result.note = "by=library (" + why + ") " + result.note;
    return result;
}

}  // namespace trovemu
