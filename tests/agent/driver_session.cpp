/*
 * Starts the protocol driver as a child process and talks to it over two pipes or one socket pair,
 * for black-box tests. The constructor forks and execs the driver with its input and output on the
 * chosen transport and its standard error in a file of the session's temporary directory. Write
 * feeds the input. Fill pulls output into buffered_, and ReadFrame, ReadSome and ReadToEnd take
 * their results from there. After a read reports end or error, ended_ stops all further reads.
 * Wait reaps the child once, and the destructor kills and reaps it if it still runs.
 */
#include "driver_session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace eatest {

const char* TransportName(Transport transport) {
    return transport == Transport::Pipes ? "Pipes" : "SocketPair";
}

// The param text goes into the line verbatim, so it must already be JSON. The line ends in a
// newline, as the driver reads one request per line.
std::string Request(int seq, int fn, const std::string& param) {
    return "{\"ver\": 1, \"type\": 1, \"seq\": " + std::to_string(seq) + ", \"fn\": " +
           std::to_string(fn) + ", \"status\": 0, \"param\": " + param + "}\n";
}

DriverSession::DriverSession(Transport transport) {
    int toChild[2];
    int fromChild[2];
    if (transport == Transport::Pipes) {
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
    } else {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        // Small buffers, so that large frames block the writer as on a pipe.
        const int size = 16384;
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        // One socket serves both ways: pair[1] becomes the child's input and output, and pair[0]
        // is ours, so in_ and out_ end up equal.
        toChild[0] = fromChild[1] = pair[1];
        toChild[1] = fromChild[0] = pair[0];
        sharedFd_ = true;
    }
    std::string errors = dir_ / "stderr";
    int errFd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Flushes stdio buffers first, so the child does not write out a copy of the parent's pending
    // output.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        dup2(errFd, 2);
        // An ignored SIGPIPE survives exec, and the parent ignores it once any session exists, so
        // the child resets it to the default action.
        signal(SIGPIPE, SIG_DFL);
        execl(EA_PROTO_DRIVER, EA_PROTO_DRIVER, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(errFd);
    // Closing the child's ends lets the driver see end of input once in_ is closed, and lets our
    // reads see end of output once the driver exits. With a socket pair, toChild[0] is pair[1], so
    // one close covers both.
    close(toChild[0]);
    if (!sharedFd_) close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    // A driver that stops reading must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
}

DriverSession::~DriverSession() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        Wait();
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0 && out_ != in_) close(out_);
}

void DriverSession::Write(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("write to driver failed: ") + strerror(errno));
        done += static_cast<size_t>(n);
    }
}

// On a shared socket, closing in_ would also close out_, so only the write direction is shut down
// and reads go on.
void DriverSession::CloseInput() {
    if (sharedFd_) {
        shutdown(in_, SHUT_WR);
    } else if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

// Waits up to timeoutMs for data, then reads one chunk of at most min(max, 65536) bytes. It
// returns false on timeout, poll error, end of output or read error. Only the last two set ended_,
// so a later call can still succeed after a timeout.
bool DriverSession::Fill(int timeoutMs, size_t max) {
    if (ended_) return false;
    struct pollfd pfd = {out_, POLLIN, 0};
    int ready;
    while ((ready = poll(&pfd, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n;
    while ((n = read(out_, chunk, std::min(max, sizeof chunk))) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    buffered_.append(chunk, static_cast<size_t>(n));
    return true;
}

// A frame ends with its NUL and the two bytes after it, so nul + 3 bytes must be buffered. For
// "ab\0\n\n", nul is 2 and the frame takes all 5 bytes. Anything after a frame stays buffered for
// the next call.
std::string DriverSession::ReadFrame() {
    for (;;) {
        size_t nul = buffered_.find('\0');
        if (nul != std::string::npos && buffered_.size() >= nul + 3) {
            std::string frame = buffered_.substr(0, nul + 3);
            buffered_.erase(0, nul + 3);
            return frame;
        }
        if (!Fill(60000)) return {};
    }
}

std::string DriverSession::ReadSome(size_t n) {
    // Reads only when nothing is buffered, and then at most n bytes. An empty result means the
    // wait timed out or output ended.
    if (buffered_.empty()) Fill(60000, n);
    std::string some = buffered_.substr(0, n);
    buffered_.erase(0, some.size());
    return some;
}

std::string DriverSession::ReadToEnd() {
    // Stops at end of output, but also after a minute without data.
    while (Fill(60000)) {
    }
    std::string rest;
    rest.swap(buffered_);
    return rest;
}

void DriverSession::WaitUntilBlocked() {
    trovtest::WaitUntilSleeping(pid_);
}

int DriverSession::Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Forgets the pid, so a second Wait returns -1 and the destructor does not signal a reaped
    // process.
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string DriverSession::Errors() const {
    return trovtest::ReadFile(dir_ / "stderr");
}

int SeqOf(const std::string& frame) {
    std::smatch m;
    // Takes the first "seq": match with one space after the colon, as Request writes it.
    if (!std::regex_search(frame, m, std::regex(R"("seq": (-?\d+))"))) return -1;
    return std::stoi(m[1]);
}

}  // namespace eatest
