// A minimal HTTP/1.0 client and the cloud instance-metadata lookup.

#include "httpclient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "zellog.h"

namespace TROVHttpC {
namespace {

// Seconds a single send or recv may block before failing with EAGAIN or EWOULDBLOCK; set on the
// socket in HttpOpen.
constexpr int kTimeoutSeconds = 5;
// Timed-out receives allowed over one whole response; the count is not reset when data arrives.
constexpr int kMaxReceiveRetries = 10;
constexpr const char kHeaderEnd[] = "\r\n\r\n";
constexpr const char kLengthHeader[] = "Content-Length: ";

// Parses the number after the length header: digits with an optional sign.
// Returns false for a value that is negative or does not fit an int.
bool ParseLength(const char* text, int& value) {
    // Cleared so the ERANGE test below reflects only this strtoll call.
    errno = 0;
    char* end = nullptr;
    long long n = strtoll(text, &end, 10);
    if (end == text) {
        value = 0;  // no number at all counts as no length
        return true;
    }
    // strtoll stops at the first non-digit, so "12abc" reads as 12, while "-5" or a value above
    // INT_MAX is refused.
    if (errno == ERANGE || n < 0 || n > INT_MAX) return false;
    value = (int)n;
    return true;
}

}  // namespace

// m_buf starts as an empty string so logging it before any read prints nothing.
HttpC::HttpC() { m_buf[0] = '\0'; }

HttpC::~HttpC() { HttpClose(); }

// Stores the address, closes any earlier socket, then opens a TCP socket with kTimeoutSeconds send
// and receive timeouts and connects. Returns the descriptor or a negative HTTPC_ERR_* code. Of the
// failures after the socket is made, only a failed connect closes it; after the others it stays in
// m_socketFd for HttpClose or the destructor.
int HttpC::HttpOpen(std::string ip, int port) {
    m_ip = std::move(ip);
    m_port = port;
    ZEL_LOG(4, "Connection ip=%s, port=%d\n", m_ip.c_str(), m_port);
    // Runs after m_ip and m_port are replaced, so reopening a used object releases its old
    // descriptor first.
    HttpClose();
    m_socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socketFd < 0) {
        ZEL_LOG(0, "Fail to create socket:%s(%d)\n", strerror(errno), errno);
        m_socketFd = -1;
        return HTTPC_ERR_CONNECT;
    }
    struct timeval tv = {kTimeoutSeconds, 0};
    if (setsockopt(m_socketFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        ZEL_LOG(0, "Fail to set the time out for connection:%s(%d)\n", strerror(errno), errno);
        return HTTPC_ERR_CONNECT;
    }
    if (setsockopt(m_socketFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        ZEL_LOG(0, "Fail to set the time out for receive message:%s(%d)\n", strerror(errno), errno);
        return HTTPC_ERR_CONNECT;
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)m_port);
    addr.sin_addr.s_addr = inet_addr(m_ip.c_str());
    if (addr.sin_addr.s_addr == INADDR_NONE) return HTTPC_ERR_ADDRESS;
    if (connect(m_socketFd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        ZEL_LOG(0, "Fail to create connection:%s(%d)\n", strerror(errno), errno);
        HttpClose();
        return HTTPC_ERR_CONNECT;
    }
    return m_socketFd;
}

int HttpC::HttpClose() {
    if (m_socketFd < 1) return 0;
    int rc = close(m_socketFd);
    m_socketFd = -1;
    return rc;
}

// Sends a GET for uri, which goes into the request line as given, and copies the body of the
// answer into outContent; HttpOpen must have connected first. Returns HTTPC_OK or the negative
// send or receive code, leaving outContent unchanged on failure.
int HttpC::HttpMakeRequest(std::string uri, std::string& outContent) {
    std::string request = "GET " + uri + " HTTP/1.0\r\nUser-Agent: trov/1.0\r\nAccept: */*\r\n\r\n";
    ssize_t sent = send(m_socketFd, request.data(), request.size(), MSG_NOSIGNAL);
    // A partial send counts as a failure; nothing is resent.
    if (sent < (ssize_t)request.size()) {
        ZEL_LOG(0, "Fail to send request: %s(%d)\n", strerror(errno), errno);
        return HTTPC_ERR_SEND;
    }
    ZEL_LOG(5, "Send request in %d bytes\n", (int)sent);
    int rc = HttpReadResponse();
    if (rc < 0) {
        ZEL_LOG(0, "Fail to read response(rc=%d)\n", rc);
        return rc;
    }
    // The body is read as a C string from m_headLen, so a body holding a zero byte is cut there.
    outContent.assign(m_buf + m_headLen);
    return HTTPC_OK;
}

// Reads into m_buf until HttpContentIsReady finds the header and Content-Length bytes of body,
// leaving m_headLen, m_conLen and m_len describing the response. Returns HTTPC_OK, HTTPC_ERR_PARSE
// for a bad header or a response larger than the buffer, or HTTPC_ERR_RECEIVE when the peer closes
// early or recv fails.
int HttpC::HttpReadResponse() {
    m_headLen = 0;
    m_conLen = 0;
    m_len = 0;
    m_buf[0] = '\0';
    int retries = 0;
    for (;;) {
        // One byte is always kept back for the terminator written after each read.
        int room = kBufSize - 1 - m_len;
        if (room <= 0) {
            // The buffer is full and the response still incomplete.
            ZEL_LOG(0, "HTTP response does not fit in %d bytes\n", kBufSize - 1);
            ZEL_LOG(3, "HTTP response is (%s)\n", m_buf);
            return HTTPC_ERR_PARSE;
        }
        ssize_t n = recv(m_socketFd, m_buf + m_len, room, 0);
        if (n > 0) {
            m_len += (int)n;
            // Terminated after every chunk so strcasestr and sscanf in HttpContentIsReady see a C
            // string.
            m_buf[m_len] = '\0';
            int ready = HttpContentIsReady();
            if (ready == 1) {
                // HttpContentIsReady may have shortened m_len to drop bytes past the body, so the
                // terminator is placed again at the new end.
                m_buf[m_len] = '\0';
                ZEL_LOG(5, "HTTP response is (%s)\n", m_buf);
                ZEL_LOG(5, "HTTP response header length is %d, content lenth is %d, total length is %d\n",
                        m_headLen, m_conLen, m_len);
                return HTTPC_OK;
            }
            if (ready < 0) {
                ZEL_LOG(0, "Fail to parse header: %d\n", ready);
                ZEL_LOG(3, "HTTP response is (%s)\n", m_buf);
                return HTTPC_ERR_PARSE;
            }
            continue;
        }
        if (n == 0) {
            // The peer closed before the response was complete.
            ZEL_LOG(0, "Connection closed before the response was complete (%d bytes)\n", m_len);
            ZEL_LOG(0, "HTTP response is (%s)\n", m_buf);
            return HTTPC_ERR_RECEIVE;
        }
        // Timeouts are retried while the response-wide count allows; any other error, or the
        // eleventh timeout, ends the read.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && retries < kMaxReceiveRetries) {
            ++retries;
            ZEL_LOG(0, "Try again.\n");
            continue;
        }
        int err = errno;
        ZEL_LOG(0, "Fail to try to read header:(%d) %s\n", err, strerror(err));
        ZEL_LOG(0, "HTTP response is (%s)\n", m_buf);
        return HTTPC_ERR_RECEIVE;
    }
}

// Returns 1 when the header and the whole body are in m_buf, 0 when more bytes are needed,
// HTTPC_ERR_BAD_HEADER for a status other than 200 or a refused length. A nonzero m_headLen marks
// the header as parsed, so later calls only compare lengths. Example: a header ending at offset 40
// gives m_headLen 44; with Content-Length 10 the response is ready once m_len reaches 54, and
// m_len is cut back to 54.
int HttpC::HttpContentIsReady() {
    if (m_headLen == 0) {
        // The header ends only at a CRLF pair; a response with bare LF line ends keeps reading
        // until the buffer fills or the peer closes.
        const char* end = strcasestr(m_buf, kHeaderEnd);
        if (!end) return 0;
        char protocol[128];
        char reason[128];
        int code = 0;
        // Only the protocol and the code must parse; the reason is read as one word and not used.
        int fields = sscanf(m_buf, "%127s %d %127s", protocol, &code, reason);
        if (fields < 2) {
            ZEL_LOG(0, "Fail to parse response code, rc=%d\n", fields);
            return HTTPC_ERR_BAD_HEADER;
        }
        if (code != 200) {
            ZEL_LOG(0, "Fail to parse response code, code=%d\n", code);
            return HTTPC_ERR_BAD_HEADER;
        }
        m_headLen = (int)(end - m_buf) + (int)strlen(kHeaderEnd);
        // m_headLen is set first so HttpGetConLen scans the header only.
        if (HttpGetConLen() < 0) return HTTPC_ERR_BAD_HEADER;
    }
    // Without a Content-Length header m_conLen stays 0, so the response is complete as soon as the
    // header is in, and body bytes already read are cut off.
    if (m_headLen + m_conLen <= m_len) {
        m_len = m_headLen + m_conLen;
        return 1;
    }
    return 0;
}

// Scans each header line for the case-sensitive text "Content-Length: " anywhere in it; when
// several lines match, the last one sets m_conLen. Returns the length, or -1 with m_conLen 0 when
// a value is refused or the body would not fit.
int HttpC::HttpGetConLen() {
    // Only the header counts: body bytes may contain anything.
    std::string text = m_headLen > 0 ? std::string(m_buf, strnlen(m_buf, m_headLen)) : std::string(m_buf);
    size_t start = 0;
    while (start < text.size()) {
        size_t stop = text.find('\n', start);
        if (stop == std::string::npos) stop = text.size();
        std::string line = text.substr(start, stop - start);
        size_t at = line.find(kLengthHeader);
        if (at != std::string::npos) {
            int value = 0;
            if (!ParseLength(line.c_str() + at + strlen(kLengthHeader), value)) {
                ZEL_LOG(0, "Refuse the content length in (%s)\n", line.c_str());
                m_conLen = 0;
                return -1;
            }
            m_conLen = value;
            ZEL_LOG(5, "Get the content length %d\n", m_conLen);
        }
        start = stop + 1;
    }
    // The body must fit in what the buffer leaves after the header, less the terminator byte; a
    // larger one could never be read whole.
    if (m_headLen > 0 && m_conLen > kBufSize - 1 - m_headLen) {
        ZEL_LOG(0, "Refuse the content length %d: more than the buffer holds\n", m_conLen);
        m_conLen = 0;
        return -1;
    }
    return m_conLen;
}

}  // namespace TROVHttpC

extern "C" {

// Opens a connection, sends one GET, closes, and copies the body into out; null ip or uri become
// empty strings. Returns a negative code from the open or the request, else HTTPC_OK; out is
// written only when out, outlen and a positive *outlen are given.
int http_get(const char* ip, int port, const char* uri, char* out, int* outlen) {
    TROVHttpC::HttpC client;
    int rc = client.HttpOpen(ip ? ip : "", port);
    if (rc < 0) return rc;
    std::string content;
    rc = client.HttpMakeRequest(uri ? uri : "", content);
    if (rc < 0) {
        client.HttpClose();
        return rc;
    }
    client.HttpClose();
    ZEL_LOG(3, "HTTP response content length is %d\n", (int)content.size());
    ZEL_LOG(3, "HTTP response content is %s\n", content.c_str());
    if (out && outlen && *outlen > 0) {
        int room = *outlen;
        // At most *outlen - 1 bytes are copied and the rest zero-filled: with *outlen 8 and a
        // 20-byte body, 7 bytes are stored, out[7] is zero and *outlen becomes 7.
        int stored = (int)content.size() < room - 1 ? (int)content.size() : room - 1;
        memcpy(out, content.data(), stored);
        memset(out + stored, 0, room - stored);
        if (stored < room) *outlen = stored;
    }
    return TROVHttpC::HTTPC_OK;
}

// Fetches /latest/meta-data/<key> from the instance-metadata address with http_get, key appended
// as given; value and pvaluelen work as there. Returns -1 for a null key, else http_get's code.
int get_meta_value_by_key(const char* key, char* value, int* pvaluelen) {
    if (!key) return -1;
    ZEL_LOG(3, "Get meta data for %s\n", key);
    std::string uri = std::string("/latest/meta-data/") + key;
    int rc = http_get(TROV_METADATA_IP, TROV_METADATA_PORT, uri.c_str(), value, pvaluelen);
    if (rc != 0) {
        ZEL_LOG(0, "Fail to get meta data for %s\n", key);
    } else {
        ZEL_LOG(3, "Get meta data for %s successfully\n", key);
    }
    return rc;
}

}  // extern "C"
