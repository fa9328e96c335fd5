// Network test support: loop-back addresses inside a test's own network
// namespace and a small scripted TCP server.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trovtest {

// In a fresh network namespace: brings lo up and adds each address
// ("a.b.c.d/n") to it. False when a step failed.
bool SetUpLoopback(const std::vector<std::string>& addresses);

// Listens on ip:port and serves each connection in turn with handler, which
// gets the connected socket and the request read up to its blank line
// (for HTTP) or whatever arrived first.
class TcpServer {
public:
    using Handler = std::function<void(int fd, const std::string& request)>;
    TcpServer(const std::string& ip, int port, Handler handler);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;
    bool ok() const { return listenFd_ >= 0; }
    // Requests received so far (the last one last).
    std::vector<std::string> requests() const;

private:
    void Serve();

    int listenFd_ = -1;
    Handler handler_;
    std::atomic<bool> stop_{false};
    std::vector<std::string> requests_;
    mutable std::mutex mutex_;
    std::thread thread_;
};

// Sends all of text; false on failure.
bool SendAll(int fd, const std::string& text);
// Sleeps for ms milliseconds.
void SleepMs(int ms);

}  // namespace trovtest
