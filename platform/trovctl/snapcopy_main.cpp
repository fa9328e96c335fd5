// trovctlemu-snapcopy: makes the point-in-time copy of one take for the
// emulation, in a process of the machine's own architecture. An i386 program
// may run under an emulator of user space (qemu-user) that refuses the
// freeze request (FIFREEZE) of its processes; this program freezes, copies
// and thaws on its behalf, so the copy shows one moment on every machine.
//
//   trovctlemu-snapcopy LENGTH FREEZE PRISTINE HASHES SNAPSHOT
//
// The source device is open on descriptor 3; FREEZE is 1 or 0. It answers on
// its standard output "method=", "note=" and, last, "error=" lines (error 0
// on success) and exits with 0 once it has answered.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "snapcopy.h"

namespace {

constexpr int kSourceFd = 3;

// The copy runs in a grandchild of the caller: a caller that kills its own
// children (a cancelled job does) then ends this process, never the one that
// holds the freeze and has to thaw. Catchable signals are ignored as well.
void Detach() {
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGTSTP}) signal(sig, SIG_IGN);
    pid_t pid = fork();
    if (pid <= 0) return;  // the grandchild, or no fork: copy here
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

void Answer(const trovemu::CopyResult& result) {
    std::string text = "method=" + OneLine(result.method) + "\nnote=" + OneLine(result.note) + "\nerror=" +
                       std::to_string(result.error) + "\n";
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s LENGTH FREEZE PRISTINE HASHES SNAPSHOT (source device on descriptor 3)\n",
                argv[0]);
        return 2;
    }
    char* end = nullptr;
    errno = 0;
    long long length = strtoll(argv[1], &end, 10);
    struct stat st;
    if (errno || *end || length <= 0 || (strcmp(argv[2], "0") && strcmp(argv[2], "1")) ||
        fstat(kSourceFd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        fprintf(stderr, "%s: bad arguments or no block device on descriptor 3\n", argv[0]);
        return 2;
    }
    Detach();
    trovemu::CopyResult result = trovemu::MakeCopy(kSourceFd, st.st_rdev, length, argv[2][0] == '1', argv[3],
                                                   argv[4], argv[5]);
    Answer(result);
    return 0;
}
