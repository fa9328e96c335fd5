// The line channel over standard input and output.
//
// Input: the descriptor is read in chunks into a pending buffer and lines are
// cut from it, so a request that arrives in pieces is put together, several
// requests in one write are handed out one by one, and a signal that
// interrupts the wait loses nothing. A line that does not fit the caller's
// buffer is dropped up to and including its newline, so no part of it can be
// taken for a request of its own.
//
// Output: a reply frame goes out with as many writes as the descriptor
// needs, with SIGCHLD held back meanwhile so that nothing the handler logs can
// land inside the frame.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "net_conn.h"
#include "sigchld_hold.h"
#include "zellog.h"

namespace {

constexpr size_t kReadChunk = 65536;

enum FillResult { kFillData = 1, kFillEnd = 0, kFillStop = -1 };

// Waits until fd is ready for events; false when interrupted while stopping.
bool WaitReady(int fd, short events, bool (*stopping)(const void*), const void* self) {
    struct pollfd pfd = {fd, events, 0};
    while (poll(&pfd, 1, -1) < 0) {
        if (errno != EINTR || stopping(self)) return false;
    }
    return true;
}

}  // namespace

STDIOChannel::STDIOChannel(FILE* in, FILE* out, ChannelStopCheck stop)
    : m_fin(in), m_fout(out), m_stop(stop) {}

int STDIOChannel::fill() {
    if (m_eof) return kFillEnd;
    if (stopping()) return kFillStop;
    auto isStopping = [](const void* self) {
        return static_cast<const STDIOChannel*>(self)->stopping();
    };
    const int fd = fileno(m_fin);
    for (;;) {
        size_t old = m_pending.size();
        m_pending.resize(old + kReadChunk);
        ssize_t n = ::read(fd, m_pending.data() + old, kReadChunk);
        int err = errno;
        m_pending.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n > 0) return kFillData;
        if (n == 0) {
            m_eof = true;
            return kFillEnd;
        }
        if (err == EINTR) {
            if (stopping()) return kFillStop;
            continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (!WaitReady(fd, POLLIN, isStopping, this)) return kFillStop;
            continue;
        }
        ZEL_LOG(0, "Reading the request channel failed: %s.\n", strerror(err));
        m_eof = true;
        return kFillEnd;
    }
}

// Hands out the line that ends with the newline at m_pending[newline].
int STDIOChannel::take_line(size_t newline, char* buffer, int size) {
    const size_t room = static_cast<size_t>(size) - 1;
    size_t len;
    int rc;
    if (newline + 1 <= room) {
        len = newline + 1;  // with its newline
        rc = static_cast<int>(len);
    } else if (newline <= room) {
        len = newline;      // fits only without its newline
        rc = static_cast<int>(len);
    } else {
        len = room;         // does not fit: its start, for the caller's log
        rc = kLineTooLong;
    }
    memcpy(buffer, m_pending.data(), len);
    buffer[len] = '\0';
    m_pending.erase(0, newline + 1);
    return rc;
}

int STDIOChannel::read_line(char* buffer, int size) {
    if (!buffer || size < 2) return -EINVAL;
    buffer[0] = '\0';
    const size_t room = static_cast<size_t>(size) - 1;
    size_t searched = 0;
    for (;;) {
        if (m_discarding) {
            size_t newline = m_pending.find('\n');
            if (newline != std::string::npos) {
                m_pending.erase(0, newline + 1);
                m_discarding = false;
                return kLineTooLong;
            }
            m_pending.clear();
        } else {
            size_t newline = m_pending.find('\n', searched);
            if (newline != std::string::npos) return take_line(newline, buffer, size);
            searched = m_pending.size();
            if (m_pending.size() > room) {
                memcpy(buffer, m_pending.data(), room);
                buffer[room] = '\0';
                m_pending.clear();
                m_discarding = true;
                continue;
            }
        }
        int rc = fill();
        if (rc == kFillEnd) {
            m_pending.clear();
            m_discarding = false;
            return -ENOENT;
        }
        if (rc == kFillStop) return 0;
    }
}

int STDIOChannel::write_line(const char* text) {
    if (!text) return -1;
    const size_t len = strlen(text);
    std::string frame(text, len);
    frame.push_back('\0');
    frame.append("\n\n");

    fflush(m_fout);  // what the stream holds goes out before the frame
    auto isStopping = [](const void* self) {
        return static_cast<const STDIOChannel*>(self)->stopping();
    };
    const int fd = fileno(m_fout);
    size_t done = 0;
    int err = 0;
    {
        ChildSignalHold hold;
        while (done < frame.size()) {
            ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            err = n < 0 ? errno : EIO;
            if (err == EINTR && !stopping()) continue;
            if ((err == EAGAIN || err == EWOULDBLOCK) && WaitReady(fd, POLLOUT, isStopping, this)) continue;
            break;
        }
    }
    fflush(m_fout);
    if (done < frame.size()) {
        ZEL_LOG(0, "Writing a reply failed after %zu of %zu bytes: %s.\n", done, frame.size(),
                strerror(err));
        return -1;
    }
    return static_cast<int>(len + 1);
}
