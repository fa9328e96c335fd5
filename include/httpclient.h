// A minimal HTTP/1.0 client (one GET per connection, plain TCP to a dotted
// IPv4 address, status 200 only) and the cloud instance-metadata lookup built
// on it.
#pragma once

#include <string>

#include "zel_export.h"

// Address and port of the cloud instance-metadata service.
#define TROV_METADATA_IP "169.254.169.254"
#define TROV_METADATA_PORT 80

namespace TROVHttpC {

// Result codes shared by the operations (negative = failure).
enum {
    HTTPC_OK = 0,
    HTTPC_ERR_CONNECT = -1,     // socket, time-out option or connection failed
    HTTPC_ERR_PARSE = -2,       // the response cannot be parsed or does not fit
    HTTPC_ERR_ADDRESS = -3,     // not a dotted IPv4 address
    HTTPC_ERR_RECEIVE = -4,     // receiving failed or the peer closed early
    HTTPC_ERR_SEND = -6,        // the request could not be sent whole
    HTTPC_ERR_BAD_HEADER = -7,  // readiness test: bad status line, status or length
};

class HttpC {
public:
    HttpC();
    virtual ~HttpC();
    HttpC(const HttpC&) = delete;
    HttpC& operator=(const HttpC&) = delete;

    // Connects to ip:port; the socket descriptor, or -1 / -3.
    int HttpOpen(std::string ip, int port);
    int HttpClose();
    // Sends a GET for uri and receives the response; 0 with the body in
    // outContent, or -2, -4, -6.
    int HttpMakeRequest(std::string uri, std::string& outContent);
    // Receives until header and announced body are complete; 0, -2 or -4.
    int HttpReadResponse();
    // 1 when the response is complete, 0 when more is needed, -7 when the
    // header is unacceptable.
    int HttpContentIsReady();
    // The announced body length from the received header.
    int HttpGetConLen();

private:
    static constexpr int kBufSize = 8192;

    std::string m_ip;
    std::string m_uri;
    int m_port = 0;
    int m_socketFd = -1;
    int m_headLen = 0;
    int m_conLen = 0;
    int m_len = 0;
    char m_buf[kBufSize];
};

}  // namespace TROVHttpC

ZEL_BEGIN_C

// One GET of uri from ip:port. The body goes into out (when given): at most
// *outlen - 1 bytes, always terminated and zero-filled to *outlen bytes;
// *outlen becomes the number of bytes stored when that is less than it was.
// 0, or a negative code of the client.
ZEL_API int http_get(const char* ip, int port, const char* uri, char* out, int* outlen);
// Reads "/latest/meta-data/" + key from the instance-metadata service into
// value as http_get does; -1 for a null key.
ZEL_API int get_meta_value_by_key(const char* key, char* value, int* pvaluelen);

ZEL_END_C
