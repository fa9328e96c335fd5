// The request/reply endpoint over a line channel: receives requests as
// messages, answers them, and (for callers) issues a call and reads its
// answer.
#pragma once

#include "jxdr.h"
#include "net_conn.h"

// Buffer of one request line: a request holds at most READ_BUFFER_LEN - 1
// bytes, its newline not counted.
constexpr int READ_BUFFER_LEN = 65536;

// Results of ExecProto::receive besides 0 and the channel's negative codes.
constexpr int kReceiveNothing = -1;    // interrupted, nothing read
constexpr int kReceiveNoMessage = -5;  // the line is no request (or too long)
// Result of ExecProto::answer for a request whose arguments do not decode.
constexpr int kAnswerBadArguments = -4;

// A service fills the result record from the argument record (none for
// procedures without arguments). ea_svc_any turns a typed service into this
// untyped form.
using ea_service = int (*)(void* args, void* result);

namespace ea_detail {
template <typename F>
struct service_types;
template <typename A, typename R>
struct service_types<int (*)(A*, R*)> {
    using args = A;
    using result = R;
};
}  // namespace ea_detail

template <auto Service>
int ea_svc_any(void* args, void* result) {
    using Types = ea_detail::service_types<decltype(Service)>;
    return Service(static_cast<typename Types::args*>(args), static_cast<typename Types::result*>(result));
}

class ExecProto {
public:
    explicit ExecProto(NetChannel* channel) : m_channel(channel) {}
    virtual ~ExecProto();  // the channel is not owned
    ExecProto(const ExecProto&) = delete;
    ExecProto& operator=(const ExecProto&) = delete;

    // Reads one request line and makes it a message: 0 and the message; -1
    // interrupted; -2 end of input; -5 a line that is not one JSON object
    // with the envelope's integer keys, or that is too long (traced).
    virtual int receive(JXDR*& message);
    // Writes the message as one reply frame; the channel's result, or -1
    // when the text cannot be made.
    virtual int send(JXDR* message);
    // The caller side: sends a call for fn with the arguments and decodes the
    // answer into result. 0, or -3 (no call message), or the receive result.
    // The reply stays alive until the next call or the endpoint's end, since
    // decoded texts may point into its pool.
    virtual int call(int fn, jxdr_codec argumentCodec, void* arguments, jxdr_codec resultCodec,
                     void* result);

    // Answers one request: decodes its arguments, makes the reply and its
    // result record, runs the service, encodes the result and sends it. A
    // request whose arguments do not decode gets no reply
    // (kAnswerBadArguments, logged); -1 when the reply cannot be made. The
    // request stays the caller's. Otherwise returns the send result.
    int answer(JXDR* request, jxdr_codec argumentCodec, jxdr_codec resultCodec, ea_service service);

private:
    int receive_line(JXDR*& message, bool skipEmpty);
    int skip_to_ping_echo(const char* text);

    NetChannel* m_channel;
    JXDR* m_last_reply = nullptr;
};
