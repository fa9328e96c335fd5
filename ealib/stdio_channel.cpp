// The line channel over standard input and output.
//
// Input: the descriptor is read in chunks into a pending buffer and lines are
// cut from it, so a request that arrives in pieces is put together, several
// requests in one write are handed out one by one, and a signal that
// interrupts the wait loses nothing. A line that does not fit the caller's
// buffer is dropped up to and including its newline, so no part of it can be
// taken for a request of its own.
//
// Waiting: the channel never blocks in read or write. It waits in poll, with
// the pipes of its Wakeups beside the descriptor, and reads or writes only
// what is ready; a stop signalled after the stop check and before the wait
// still ends the wait at once.
//
// Output: a reply frame goes out with as many writes as the descriptor
// needs (none larger than PIPE_BUF, so that a pipe that polled writable
// takes it without blocking), with SIGCHLD held back meanwhile so that
// nothing the handler logs can land inside the frame.

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "net_conn.h"
#include "sigchld_hold.h"
#include "zellog.h"

namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kWriteChunk = PIPE_BUF;

enum FillResult { kFillData = 1, kFillEnd = 0, kFillStop = -1 };

}  // namespace

STDIOChannel::STDIOChannel(FILE* in, FILE* out, ChannelStopCheck stop)
    : m_fin(in), m_fout(out), m_stop(stop) {}

void STDIOChannel::set_wakeups(trov::Wakeup* stop, trov::Wakeup* events) {
    m_stop_wakeup = stop;
    m_read_wakeup_count = 0;
    for (trov::Wakeup* w : {stop, events}) {
        if (w) m_read_wakeups[m_read_wakeup_count++] = w;
    }
}

int STDIOChannel::fill() {
    if (m_eof) return kFillEnd;
    const int fd = fileno(m_fin);
    const trov::Wakeups wakeups(m_read_wakeups, m_read_wakeup_count);
    for (;;) {
        if (stopping()) return kFillStop;
        const trov::WaitResult waited = trov::WaitReady(wakeups, fd, POLLIN, -1);
        if (waited == trov::WaitResult::kWoken) continue;  // look at the stop check again
        if (waited == trov::WaitResult::kFailed) {
            ZEL_LOG(0, "Waiting for the request channel failed: %s.\n", strerror(errno));
            m_eof = true;
            return kFillEnd;
        }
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
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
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
    const int fd = fileno(m_fout);
    trov::Wakeup* stop[] = {m_stop_wakeup};
    const trov::Wakeups wakeups(stop, m_stop_wakeup ? 1 : 0);
    size_t done = 0;
    int err = 0;
    {
        ChildSignalHold hold;
        while (done < frame.size()) {
            // Once the agent stops, the frame still goes out as far as the
            // reader takes it without waiting.
            const bool stopped = stop_signalled();
            const trov::WaitResult waited =
                stopped ? trov::WaitReady({}, fd, POLLOUT, 0) : trov::WaitReady(wakeups, fd, POLLOUT, -1);
            if (waited == trov::WaitResult::kTimedOut) {
                err = EINTR;
                break;
            }
            if (waited == trov::WaitResult::kWoken) {
                if (!m_stop_wakeup && stopping()) {
                    err = EINTR;
                    break;
                }
                continue;
            }
            if (waited == trov::WaitResult::kFailed) {
                err = errno;
                break;
            }
            const size_t chunk = std::min(frame.size() - done, kWriteChunk);
            ssize_t n = ::write(fd, frame.data() + done, chunk);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            err = n < 0 ? errno : EIO;
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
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
