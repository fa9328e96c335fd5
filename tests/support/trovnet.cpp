#include "trovnet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "trovtest.h"

namespace trovtest {
bool SetUpLoopback(const std::vector<std::string>& addresses) {
    if (Sh("ip link set lo up") != 0) return false;
    for (const std::string& a : addresses) {
        if (Sh("ip addr add " + a + " dev lo") != 0) return false;
    }
    return true;
}

TcpServer::TcpServer(const std::string& ip, int port, Handler handler) : handler_(std::move(handler)) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return;
    }
    listenFd_ = fd;
    thread_ = std::thread([this] { Serve(); });
}

TcpServer::~TcpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
}

std::vector<std::string> TcpServer::requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
}

void TcpServer::Serve() {
    while (!stop_) {
        struct pollfd p = {listenFd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int conn = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        int one = 1;
        setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            struct pollfd q = {conn, POLLIN, 0};
            if (poll(&q, 1, 2000) <= 0) break;
            ssize_t n = read(conn, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, (size_t)n);
        }
        {
            std::lock_guard<std::mutex> hold(mutex_);
            requests_.push_back(request);
        }
        handler_(conn, request);
        close(conn);
    }
}

bool SendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

void SleepMs(int ms) {
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace trovtest
