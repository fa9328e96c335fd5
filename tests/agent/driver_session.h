// A running protocol test driver with its standard input and output on
// pipes or on one end of a socket pair, for black-box protocol tests.
#pragma once

#include <sys/types.h>

#include <ostream>
#include <string>
#include <string_view>

#include "trovtest.h"

namespace eatest {

enum class Transport { Pipes, SocketPair };

const char* TransportName(Transport transport);
inline void PrintTo(Transport transport, std::ostream* os) { *os << TransportName(transport); }

// One request line in the server's layout.
std::string Request(int seq, int fn, const std::string& param);

class DriverSession {
public:
    explicit DriverSession(Transport transport = Transport::Pipes);
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    pid_t pid() const { return pid_; }
    int input_fd() const { return in_; }    // ours, towards the driver's input
    int output_fd() const { return out_; }  // ours, from the driver's output
    // Writes bytes to the driver's input in one write (or as many as needed).
    void Write(std::string_view bytes);
    // Ends the driver's input.
    void CloseInput();
    // The next reply frame, its NUL byte and "\n\n" included; empty when the
    // output ended first (or nothing came within a minute).
    std::string ReadFrame();
    // At most n bytes of output (fewer when it ends), read with reads of at
    // most n bytes; waits for the first.
    std::string ReadSome(size_t n);
    // All output up to its end.
    std::string ReadToEnd();
    // Waits until the driver sleeps in a system call (a blocking read or
    // write), so that a signal sent now interrupts it.
    void WaitUntilBlocked();
    // Exit code of the driver (128 + signal when killed).
    int Wait();
    // The driver's standard error so far.
    std::string Errors() const;

private:
    bool Fill(int timeoutMs, size_t max = 65536);

    trovtest::TempDir dir_;
    pid_t pid_ = -1;
    int in_ = -1;   // our end towards the driver's input
    int out_ = -1;  // our end from the driver's output
    bool sharedFd_ = false;
    std::string buffered_;
    bool ended_ = false;
};

// The "seq" of a reply frame, -1 when it has none.
int SeqOf(const std::string& frame);

}  // namespace eatest
