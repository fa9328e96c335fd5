// Host names, IPv4 addresses, storage paths and free TCP ports.

#include "zelhost.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "trovcpp/unique_fd.h"
#include "zelcmd.h"
#include "zellog.h"

namespace {

constexpr const char kLoopback[] = "127.0.0.1";
constexpr int kMaxInterfaces = 64;
constexpr size_t kPathSize = 4096;
constexpr int kFirstPort = 50000;
constexpr int kLastPort = 50099;

std::string Dotted(const struct in_addr& addr) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

}  // namespace

extern "C" {

int check_backup_storage_type(const char* storage_path) {
    const char* path = storage_path ? storage_path : "";
    if (strncmp(path, "//", 2) == 0) return STORAGE_TYPE_CIFS;
    if (strstr(path, ":/")) return STORAGE_TYPE_NFS;
    if (path[0] == '/') return STORAGE_TYPE_LOCAL;
    ZEL_LOG(0, "%s: identify backup storage path(%s) type failed.\n", __func__, path);
    return STORAGE_TYPE_OTHER;
}

int is_valid_ip_address(const char* ip_str) {
    if (!ip_str) return 0;
    struct in_addr addr;
    return inet_pton(AF_INET, ip_str, &addr) == 1 ? 1 : 0;
}

int is_localhost(const char* hostname) {
    if (!hostname) return 0;
    if (is_valid_ip_address(hostname)) {
        std::string scratch;
        return localhost_ipaddr(hostname, scratch, 1);
    }
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        ZEL_LOG(0, "%s: Failed to get hostname for localhost(%d).\n", __func__, errno);
        return -1;
    }
    return strcmp(hostname, name) == 0 ? 1 : 0;
}

char* get_connective_addr_to_target(char* target, int port, char* localIp) {
    if (!target) return nullptr;
    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons((uint16_t)port);
    if (!is_valid_ip_address(target)) {
        struct hostent* host = gethostbyname2(target, AF_INET);
        if (!host || !host->h_addr_list || !host->h_addr_list[0]) {
            ZEL_LOG(0, "Cannot resolve %s: %s\n", target, hstrerror(h_errno));
            return nullptr;
        }
        memcpy(&peer.sin_addr, host->h_addr_list[0], sizeof peer.sin_addr);
    } else if (inet_pton(AF_INET, target, &peer.sin_addr) != 1) {
        ZEL_LOG(0, "Convert %s to network address failed, [%d:%s].\n", target, errno, strerror(errno));
        return nullptr;
    }
    trov::UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        ZEL_LOG(0, "Create socket failed,[%d:%s].\n", errno, strerror(errno));
        return nullptr;
    }
    if (connect(sock.get(), (struct sockaddr*)&peer, sizeof peer) != 0) {
        ZEL_LOG(0, "Cannot connect to %s, [%d:%s].\n", target, errno, strerror(errno));
        return nullptr;
    }
    struct sockaddr_in local = {};
    socklen_t len = sizeof local;
    if (getsockname(sock.get(), (struct sockaddr*)&local, &len) != 0) {
        ZEL_LOG(0, "Get sock name failed, [%d:%s].\n", errno, strerror(errno));
        return nullptr;
    }
    sock.close();
    if (localIp) strcpy(localIp, Dotted(local.sin_addr).c_str());
    return localIp;
}

int IsValidPort(int port) {
    char cmd[128];
    snprintf(cmd, sizeof cmd, "netstat -ltn|grep -E \":%d\\>\" >/dev/null", port);
    return ExecuteCmdSilently(cmd) != 0 ? 1 : 0;
}

int GetValidPort(void) {
    for (int port = kFirstPort; port <= kLastPort; ++port) {
        if (IsValidPort(port) == 1) return port;
    }
    return -1;
}

}  // extern "C"

int separate_hostname(const char* storage_path, std::string& hostname, std::string& share_name, int* type) {
    if (!storage_path) return -1;
    std::string path(storage_path, strnlen(storage_path, kPathSize - 1));
    int kind = check_backup_storage_type(path.c_str());
    if (type) *type = kind;
    switch (kind) {
        case STORAGE_TYPE_CIFS: {
            size_t start = path.find_first_not_of('/');
            size_t slash = start == std::string::npos ? std::string::npos : path.find('/', start);
            if (slash == std::string::npos || slash + 1 >= path.size()) {
                ZEL_LOG(0, "%s: strtok_r(%s) failed.\n", __func__, path.c_str());
                return -1;
            }
            hostname = path.substr(start, slash - start);
            share_name = path.substr(slash + 1);
            break;
        }
        case STORAGE_TYPE_NFS: {
            size_t colon = path.find(':');
            size_t mark = path.find(":/", colon);
            hostname = path.substr(0, colon);
            share_name = path.substr(mark + 2);
            break;
        }
        case STORAGE_TYPE_LOCAL:
            break;
        default:
            return -1;
    }
    ZEL_LOG(4, "%s: separate_hostname(%s) success: [%s][%s][%d].\n", __func__, path.c_str(), hostname.c_str(),
            share_name.c_str(), kind);
    return 0;
}

int localhost_ipaddr(const char* localhost, std::string& ip, int checkLocal) {
    trov::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        ZEL_LOG(0, "%s: socket(AF_INET, SOCK_DGRAM, 0) error: %s(%d).\n", __func__, strerror(errno), errno);
        return -1;
    }
    struct ifreq entries[kMaxInterfaces] = {};
    struct ifconf conf = {};
    conf.ifc_len = sizeof entries;
    conf.ifc_req = entries;
    if (ioctl(sock.get(), SIOCGIFCONF, &conf) != 0) {
        ZEL_LOG(0, "%s: ioctl(SockFD, SIOCGIFCONF error: %s(%d).\n", __func__, strerror(errno), errno);
        return -1;
    }
    sock.close();
    int count = conf.ifc_len / (int)sizeof(struct ifreq);
    for (int i = 0; i < count; ++i) {
        if (entries[i].ifr_addr.sa_family != AF_INET) continue;
        std::string addr = Dotted(((struct sockaddr_in*)&entries[i].ifr_addr)->sin_addr);
        if (checkLocal) {
            if (localhost && strcasecmp(addr.c_str(), localhost) == 0) return 1;
        } else if (addr != kLoopback) {
            ip = addr;
            ZEL_LOG(4, "%s: localhost(%s) to ip(%s) success.\n", __func__, localhost ? localhost : "",
                    ip.c_str());
            return 0;
        }
    }
    if (checkLocal) return 0;
    ZEL_LOG(4, "%s: didn't get localhost ip address.\n", __func__);
    return -1;
}

int hostname2ip(const char* hostname, std::string& ip) {
    if (!hostname) return -1;
    if (is_valid_ip_address(hostname)) {
        ip = hostname;
        ZEL_LOG(4, "%s: hostname(%s) is already a valid ip address.\n", __func__, hostname);
        return 0;
    }
    struct hostent* host = gethostbyname2(hostname, AF_INET);
    if (!host || !host->h_addr_list || !host->h_addr_list[0]) {
        ZEL_LOG(0, "%s: gethostbyname2(%s) failed: %s(%d).\n", __func__, hostname, hstrerror(h_errno), h_errno);
        return -1;
    }
    struct in_addr first;
    memcpy(&first, host->h_addr_list[0], sizeof first);
    std::string addr = Dotted(first);
    if (addr == kLoopback) return localhost_ipaddr(hostname, ip, 0);
    ip = addr;
    ZEL_LOG(4, "%s: hostname(%s) to ip(%s) success.\n", __func__, hostname, ip.c_str());
    return 0;
}

int transform_backup_storage_path(const char* storage_path, std::string& path) {
    std::string host, share;
    int type = STORAGE_TYPE_OTHER;
    if (separate_hostname(storage_path, host, share, &type) != 0) {
        ZEL_LOG(0, "%s: separate_hostname(%s) failed.\n", __func__, storage_path ? storage_path : "");
        return -1;
    }
    std::string ip;
    if (hostname2ip(host.c_str(), ip) != 0) {
        ZEL_LOG(0, "%s: hostname2ip(%s) failed.\n", __func__, host.c_str());
        return -1;
    }
    path = (type == STORAGE_TYPE_CIFS ? "//" + ip + "/" : ip + ":/") + share;
    ZEL_LOG(4, "%s: transform storage path(%s) success: %s.\n", __func__, storage_path, path.c_str());
    return 0;
}
