// The request/reply endpoint.

#include "exec_proto.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ea.h"
#include "trovcpp/unique_fd.h"
#include "util.h"
#include "zellog.h"

namespace {

// For a 20000-byte line, the whole masked line is traced, then again its last 10000 masked
// characters.
constexpr size_t kTraceWholeLine = 10240;  // longer lines also get their tail traced
constexpr size_t kTraceTail = 10000;

// Traces a line that is no request, its passwords masked.
void TraceBadLine(const char* line, size_t len) {
    // Masking may change the length, so the tail is cut from the masked text, while len still
    // reports the received size.
    std::string masked = ea_mask_secrets(std::string_view(line, len));
    EA_TRACE("%s: %d.", masked.c_str(), static_cast<int>(len));
    if (len > kTraceWholeLine) {
        std::string tail = masked.substr(masked.size() > kTraceTail ? masked.size() - kTraceTail : 0);
        EA_TRACE("%s: %d.", tail.c_str(), static_cast<int>(len));
    }
}

// Removes the line's newline and a frame's NUL byte before it; returns the
// remaining length.
size_t StripLineEnd(char* line, size_t len) {
    // A line of "abc" followed by NUL and a newline, with len 5, becomes length 3, with a NUL
    // written at position 3.
    if (len && line[len - 1] == '\n') --len;
    if (len && line[len - 1] == '\0') --len;
    line[len] = '\0';
    return len;
}

}  // namespace

// Frees only the last reply kept by call; the channel belongs to the caller.
ExecProto::~ExecProto() {
    jxdr_destroy(m_last_reply);
}

int ExecProto::receive(JXDR*& message) {
    return receive_line(message, false);
}

int ExecProto::receive_line(JXDR*& message, bool skipEmpty) {
    message = nullptr;
    // The buffer is made anew for each call, so no text carries over from an earlier line.
    std::vector<char> buffer(READ_BUFFER_LEN);
    for (;;) {
        int n = m_channel->read_line(buffer.data(), READ_BUFFER_LEN);
        if (n == kLineTooLong) {
            std::string head = ea_mask_secrets(buffer.data());
            EA_TRACE("request line longer than %d bytes dropped: %s", READ_BUFFER_LEN - 1, head.c_str());
            return kReceiveNoMessage;
        }
        // 0 means the read was interrupted before any byte arrived; Serve tells a child event
        // apart from a stop through its own flags.
        if (n == 0) return kReceiveNothing;
        if (n < 0) return n;
        size_t len = StripLineEnd(buffer.data(), static_cast<size_t>(n));
        // Only call asks for blank lines to be skipped; Serve's receive treats an empty line as no
        // request.
        if (len == 0 && skipEmpty) continue;
        // A NUL byte inside the line would hide the rest of it from the parser.
        if (!memchr(buffer.data(), '\0', len)) message = jxdr_create(buffer.data());
        if (!message) {
            TraceBadLine(buffer.data(), len);
            return kReceiveNoMessage;
        }
        return 0;
    }
}

int ExecProto::send(JXDR* message) {
    char* text = jxdr_to_string(message);
    if (!text) return -1;
    int rc = m_channel->write_line(text);
    free(text);
    return rc;
}

int ExecProto::skip_to_ping_echo(const char* text) {
    char echo[128];
    // The prefix of the peer's echo of the ping text; any line that contains it ends the search.
    snprintf(echo, sizeof echo, "{\"str\": \"%s\", \"sp\":", text ? text : "");
    std::vector<char> buffer(READ_BUFFER_LEN);
    for (;;) {
        // Zeroed before each read, so the text read is followed by a NUL when strstr and the log
        // read it.
        std::fill(buffer.begin(), buffer.end(), '\0');
        int n = m_channel->read_line(buffer.data(), READ_BUFFER_LEN);
        if (n == kLineTooLong) continue;  // stale, and no echo of ours
        // Unlike receive, an interrupted read ends the search here with -1.
        if (n == 0) return -1;
        if (n < 0) return n;
        if (buffer[n - 1] == '\n') buffer[n - 1] = '\0';
        dlog(ea_mask_secrets(buffer.data()).c_str());
        if (strstr(buffer.data(), echo)) return 0;
    }
}

int ExecProto::call(int fn, jxdr_codec argumentCodec, void* arguments, jxdr_codec resultCodec,
                    void* result) {
    JXDR* request = jxdr_create_call(fn);
    if (!request) return -3;
    if (argumentCodec) argumentCodec(request, arguments);
    send(request);
    jxdr_destroy(request);

    // The arguments are read as PINGargs only when fn is PING, because the && check stops before
    // the pointer is dereferenced.
    auto* ping = static_cast<PINGargs*>(arguments);
    if (fn == PING && ping && ping->discard_msg) return skip_to_ping_echo(ping->msg);

    JXDR* reply = nullptr;
    int rc = receive_line(reply, true);  // the frames' blank lines are no replies
    if (rc != 0) return rc;
    // The previous reply is freed only after a new one arrives, so after a failed call the earlier
    // decoded texts stay valid.
    jxdr_destroy(m_last_reply);
    m_last_reply = reply;
    return resultCodec ? resultCodec(reply, result) : 0;
}

int ExecProto::answer(JXDR* request, jxdr_codec argumentCodec, jxdr_codec resultCodec,
                      ea_service service) {
    if (!request || !resultCodec || !service) return -1;
    const int fn = request->x_hr.fn;
    const int seq = request->x_hr.seq;
    void* args = nullptr;
    if (argumentCodec && argumentCodec(request, args) != 0) {
        ZEL_LOG(0, "Arguments of procedure %d (seq %d) do not decode, no reply.\n", fn, seq);
        EA_TRACE("arguments of procedure %d (seq %d) do not decode, no reply.", fn, seq);
        return kAnswerBadArguments;
    }
    JXDR* reply = jxdr_create_reply(request);
    // Frees the reply on every return path, including the early one below.
    trov::ScopeExit release([reply] { jxdr_destroy(reply); });
    void* result = nullptr;
    // Given a null record, the result codec allocates an empty one in the reply's pool, so this
    // must not leave result null.
    if (!reply || resultCodec(reply, result) != 0 || !result) {
        ZEL_LOG(0, "Failed to make the reply of procedure %d (seq %d).\n", fn, seq);
        return -1;
    }
    // The service's return value is not used; the reply is sent even if encoding the result fails,
    // which is only logged.
    service(args, result);
    if (resultCodec(reply, result) != 0) {
        ZEL_LOG(0, "Failed to encode the result of procedure %d (seq %d).\n", fn, seq);
    }
    return send(reply);
}
