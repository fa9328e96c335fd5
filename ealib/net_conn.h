// The agent's line channels (the server's requests come in as lines on
// standard input, replies go out as framed JSON texts on standard output) and
// the connection class kept in the interface for other transports.
#pragma once

#include <stdio.h>

#include <string>

#include "trovcpp/wakeup.h"

// Result of read_line for a line longer than the buffer: the line has been
// discarded up to and including its newline; the buffer holds its start.
constexpr int kLineTooLong = -7;  // -E2BIG

// Asked before a read waits and whenever its wait is woken or interrupted:
// true means the read gives up (the agent is stopping, or has children's
// ends to look at) instead of waiting on.
using ChannelStopCheck = bool (*)();

class NetChannel {
public:
    virtual ~NetChannel() = default;
    // One line into buffer (at most size - 1 bytes, terminated). Returns its
    // length in bytes (newline included when it fits), 0 when interrupted
    // while the agent is stopping, -2 at the end of the input (an unfinished
    // last line is dropped), or kLineTooLong.
    virtual int read_line(char* buffer, int size) = 0;
    // Sends one reply frame: the text, a NUL byte and "\n\n". Returns the
    // text's length plus 1, or -1 when the frame could not be written whole.
    virtual int write_line(const char* text) = 0;
};

// The channel over the process's standard streams (or the given ones). It
// reads the input's descriptor itself, so bytes that arrive with one line and
// belong to the next are kept for the next call, an interrupted read keeps
// what it has read, and a line that does not fit is dropped whole.
//
// Its waits include the Wakeups it is given: the stop check cannot miss a
// stop or an event that comes between the check and the wait. A read gives
// up when the stop check holds; a write gives up only once the stop Wakeup
// is signalled (without one: when a signal interrupts it and the stop check
// holds).
class STDIOChannel : public NetChannel {
public:
    explicit STDIOChannel(FILE* in = stdin, FILE* out = stdout, ChannelStopCheck stop = nullptr);
    ~STDIOChannel() override = default;  // closes nothing
    STDIOChannel(const STDIOChannel&) = delete;
    STDIOChannel& operator=(const STDIOChannel&) = delete;

    int read_line(char* buffer, int size) override;
    int write_line(const char* text) override;

    void set_stop_check(ChannelStopCheck stop) { m_stop = stop; }
    // stop: signalled when the agent stops; events: signalled when the stop
    // check may hold for another reason. Either may be null.
    void set_wakeups(trov::Wakeup* stop, trov::Wakeup* events);

private:
    bool stopping() const { return m_stop && m_stop(); }
    bool stop_signalled() const { return m_stop_wakeup && m_stop_wakeup->Signalled(); }
    // Reads more input into m_pending: 1 data, 0 end of input, -1 give up
    // (stopping or a read error).
    int fill();
    int take_line(size_t newline, char* buffer, int size);

    FILE* m_fin;
    FILE* m_fout;
    ChannelStopCheck m_stop;
    trov::Wakeup* m_stop_wakeup = nullptr;
    trov::Wakeup* m_read_wakeups[2] = {};  // the stop, then the events
    size_t m_read_wakeup_count = 0;
    std::string m_pending;       // read but not yet handed out
    bool m_discarding = false;   // inside a line that did not fit
    bool m_eof = false;
};

// Credentials and time-out of a connection.
struct _PARAM_ {
    int auth_type;
    char username[1024];
    char password[1024];
    char pubkey_path[1024];
    char prikey_path[1024];
    char prikey_passphrase[1024];
    int timeout;  // milliseconds
};

// A connection to a remote node; nothing in the agent creates one.
class NetConn {
public:
    NetConn();
    virtual ~NetConn() = default;
    virtual void set_auth(int type, const char* user, const char* password);
    virtual void set_keyfile(const char* public_key, const char* private_key, const char* passphrase);
    virtual int get_timeout();              // seconds
    virtual void set_timeout(int seconds);
    virtual int open() = 0;
    virtual int close() = 0;

protected:
    _PARAM_ m_param;
};
