// The agent's wire protocol seen from the server's side, through the test
// driver (real channel, endpoint and codecs; stand-in services): byte-exact
// replies, lines that get no reply, over-long lines, split and pipelined
// input, signals during reads and writes, the end of the input.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver_session.h"
#include "ea.h"
#include "exec_proto.h"

using eatest::DriverSession;
using eatest::Request;
using eatest::SeqOf;
using eatest::Transport;

namespace {

// The frame terminator is three bytes: NUL, newline, newline. The explicit length is needed
// because constructing from the bare literal would stop at the leading NUL and leave the string
// empty.
const std::string kFrameEnd("\0\n\n", 3);

// Builds the exact reply bytes expected from the driver: ver 1, type 2 and status 0, with the
// request's seq and fn echoed, in this key order and spacing. Tests compare frames byte for byte,
// so any change in spacing or key order here breaks every comparison.
std::string Reply(int seq, int fn, const std::string& param) {
    return "{\"ver\": 1, \"type\": 2, \"seq\": " + std::to_string(seq) + ", \"fn\": " +
           std::to_string(fn) + ", \"status\": 0, \"param\": " + param + "}" + kFrameEnd;
}

// The ping text is pasted in without JSON escaping, so callers must pass text without quotes or
// backslashes.
std::string Ping(int seq, const std::string& text = "abc") {
    return Request(seq, PING, "{\"str\": \"" + text + "\"}");
}

// A ping reply carries the request's text back unchanged, plus an "sp" value that every test
// expects to be the same constant.
std::string PingReply(int seq, const std::string& text = "abc") {
    return Reply(seq, PING, "{\"str\": \"" + text + "\", \"sp\": 1700000000}");
}

// Builds EXECCMD-style arguments with msg_mode true and block_mode false, the values echoed as
// msg=1 and block=0 in the golden replies. Nothing is escaped, so cmd, user and pwd must not hold
// quotes or backslashes.
std::string ExecArgs(const std::string& cmd, const std::string& user = "", const std::string& pwd = "",
                     int jobid = 1) {
    return "{\"str\": \"" + cmd + "\", \"msg_mode\": true, \"block_mode\": false, \"jobid\": " +
           std::to_string(jobid) + ", \"user\": \"" + user + "\", \"passwd\": \"" + pwd +
           "\", \"sudoflag\": 0}";
}

// Returns the driver's error lines in order, minus the "signals N" count line. That leaves only
// per-request complaints such as "receive -5", so tests can compare them as a list.
std::vector<std::string> ErrorLines(const DriverSession& driver) {
    std::vector<std::string> lines;
    for (auto& line : trovtest::SplitLines(driver.Errors())) {
        if (line.rfind("signals ", 0) != 0) lines.push_back(line);
    }
    return lines;
}

// How many interrupting signals the driver's handler saw.
int SignalsSeen(const DriverSession& driver) {
    // The text after the 8-character prefix "signals " is the count. If no such line is found, the
    // function returns -1, so an EXPECT_GE(..., 1) on the result fails.
    for (auto& line : trovtest::SplitLines(driver.Errors())) {
        if (line.rfind("signals ", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// A ping answered: the driver has installed its signal handlers. A signal
// that comes sooner ends it, and a process that has not reached main yet can
// already look asleep (under an emulator it often does).
void ExpectServing(DriverSession& driver, int seq) {
    // An ASSERT inside a helper only ends the helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    driver.Write(Ping(seq));
    ASSERT_EQ(PingReply(seq), driver.ReadFrame()) << driver.Errors();
}

// Ends the input and checks the driver ends normally with nothing more said.
void ExpectCleanEnd(DriverSession& driver) {
    // Closing the driver's input is the only end signal. Any frame still unread would show up in
    // ReadToEnd and fail the empty-string check.
    driver.CloseInput();
    EXPECT_EQ("", driver.ReadToEnd());
    EXPECT_EQ(0, driver.Wait());
}

// Every TEST_P in this suite runs once over pipes and once over a socket pair, named by
// TransportName.
class Protocol : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, Protocol, ::testing::Values(Transport::Pipes, Transport::SocketPair),
                         [](const auto& info) { return std::string(eatest::TransportName(info.param)); });

struct Golden {
    const char* name;
    int fn;
    std::string param;
    std::string replyParam;
};

// Built once on first use. In the EXECCMD cases, "ret" follows the jobid (12, 0, 1) and
// "retmsg_len" counts UTF-8 bytes of "str". For example, "cmd=ls -l msg=1 block=0 job=12 user=bob
// pwd=pw sudo=1" is 53 bytes, and the non-ASCII case counts é as 2 bytes and the emoji as 4,
// giving 48. In MOUNT, "//srv/share@/mnt/x;u;p" is 22 bytes. The AGENTLOG "size" of 18 is one more
// than its 17-character text.
const std::vector<Golden>& GoldenCases() {
    static const std::vector<Golden> cases = {
        {"ping", PING, R"({"str": "abc"})", R"({"str": "abc", "sp": 1700000000})"},
        {"jobstatus", JOBSTATUS, R"({"id": 4})",
         R"({"sts": 5, "typ": 3, "stg": 4, "act_size": 35, "act_log": "Backup of /dev/sda1 started.\n\u00E9t?\n", )"
         R"("vol": {"name": "/dev/sda1", "tm_usd": -1294967296, "tm_rem": 0, "dt_all": 50, "dt_fin": 524288}, )"
         R"("tm_usd": 120, "tm_rem": 0, "dt_all": 0, "dt_fin": 1099511627776, "enc": 0, "cmp": 0, "lmt": 0, )"
         R"("proc_data_w": 4096, "throughput_w": 77, "stat": {"valid": 1, "is_dedup": 1, )"
         R"("total_data": 5000000000, "unique_data": 3, "compressed_data": 2}})"},
        {"execcmd", EXECCMD,
         R"({"str": "ls -l", "msg_mode": true, "block_mode": false, "jobid": 12, "user": "bob", "passwd": "pw", "sudoflag": 1})",
         R"({"str": "cmd=ls -l msg=1 block=0 job=12 user=bob pwd=pw sudo=1", "ret": 12, "retmsg_len": 53})"},
        {"execcmd_empty_credentials", EXECCMD,
         R"({"str": "id", "msg_mode": false, "block_mode": true, "jobid": 0, "user": "", "passwd": "", "sudoflag": 0})",
         R"({"str": "cmd=id msg=0 block=1 job=0 user= pwd= sudo=0", "ret": 0, "retmsg_len": 44})"},
        {"mount", MOUNT, R"({"location": "//srv/share", "user": "u", "pwd": "p", "point": "/mnt/x"})",
         R"({"str": "//srv/share@/mnt/x;u;p", "ret": 0, "len": 22})"},
        {"agentlog", AGENTLOG, "{}", R"({"size": 18, "ActivityLogs": "Job 12 finished.\n"})"},
        {"jobresult", JOBRESULT, "{}",
         R"({"proc_data_r": 8589934592, "throughput_r": -1294967296, "proc_data_w": 12345, "throughput_w": 678, )"
         R"("rec_count": 4, "protect_data": 99, "session": "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", )"
         R"("sessionGuid": "GGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGG"})"},
        {"vmdetect", VMDETECT,
         R"({"str": "uuid-1", "msg_mode": false, "block_mode": false, "jobid": 1, "user": "", "passwd": "", "sudoflag": 0})",
         R"({"type": 1, "local": 1, "socks": 6, "isuek": 0})"},
        {"checkmachine", CHECKMACHINE,
         R"({"str": "checkmachine -a", "msg_mode": false, "block_mode": false, "jobid": 1, "user": "", "passwd": "", "sudoflag": 0})",
         R"({"str": "checked checkmachine -a", "ret": 0, "retmsg_len": 23})"},
        {"non_ascii_escaped", EXECCMD, ExecArgs("\u00e9\U0001F600"),
         R"({"str": "cmd=\u00E9\uD83D\uDE00 msg=1 block=0 job=1 user= pwd= sudo=0", "ret": 1, "retmsg_len": 48})"},
    };
    return cases;
}

// Requests go one at a time, seq 100 upward, each read back before the next is sent. A single
// wrong reply names its case but does not stop the loop.
TEST_P(Protocol, EveryProcedureGetsItsByteExactReply) {
    DriverSession driver(GetParam());
    int seq = 100;
    for (const auto& c : GoldenCases()) {
        driver.Write(Request(seq, c.fn, c.param));
        EXPECT_EQ(Reply(seq, c.fn, c.replyParam), driver.ReadFrame()) << c.name;
        ++seq;
    }
    ExpectCleanEnd(driver);
    // Every golden request is valid, so the driver must have reported nothing besides its signal
    // count.
    EXPECT_TRUE(ErrorLines(driver).empty()) << driver.Errors();
}

// The request's ver, type and status, any unknown keys, and the order of keys are all ignored.
// Only seq and fn are echoed: -42 and INT_MAX come back unchanged, while ver, type and status are
// always 1, 2 and 0.
TEST_P(Protocol, ReplyKeepsTheRequestsSeqAndFnWhateverTheEnvelopeSays) {
    DriverSession driver(GetParam());
    driver.Write(R"({"ver": 9, "type": 7, "seq": -42, "fn": 1, "status": 5, "extra": [1], "param": {"str": "x", "more": 1}})"
                 "\n");
    EXPECT_EQ(PingReply(-42, "x"), driver.ReadFrame());
    driver.Write(R"({"param": {"str": "y"}, "status": 0, "fn": 1, "seq": 2147483647, "type": 1, "ver": 1})"
                 "\n");
    EXPECT_EQ(PingReply(2147483647, "y"), driver.ReadFrame());
    ExpectCleanEnd(driver);
}

// One malformed or unanswerable input line, with the error line the driver is expected to report
// for it.
struct BadLine {
    const char* name;
    std::string line;
    const char* error;  // what the driver reports for it
};

// After each bad line a valid ping is sent. If the bad line had produced any frame, ReadFrame
// would return that frame instead of the ping reply, so the match proves silence. "two_texts"
// joins two request objects on one line with a blank; "nul_inside" joins them with a NUL byte.
// Lines the decoder rejects report "receive -5", an unknown fn reports "unknown fn N", and a known
// fn with unusable arguments reports "no reply N".
TEST_P(Protocol, LinesThatAreNoValidRequestGetNoReply) {
    const std::string ping66 = Ping(66);
    const std::vector<BadLine> cases = {
        {"empty", "\n", "receive -5"},
        {"not_json", "hello\n", "receive -5"},
        {"array", "[1, 2]\n", "receive -5"},
        {"without_status", R"({"ver": 1, "type": 1, "seq": 66, "fn": 1, "param": {"str": "abc"}})" "\n", "receive -5"},
        {"status_not_integer", R"({"ver": 1, "type": 1, "seq": 66, "fn": 1, "status": "0", "param": {"str": "abc"}})" "\n", "receive -5"},
        {"seq_a_real", R"({"ver": 1, "type": 1, "seq": 66.0, "fn": 1, "status": 0, "param": {"str": "abc"}})" "\n", "receive -5"},
        {"two_texts", ping66.substr(0, ping66.size() - 1) + " " + ping66, "receive -5"},
        {"nul_inside", ping66.substr(0, ping66.size() - 1) + std::string(1, '\0') + ping66, "receive -5"},
        {"fn_0", Request(66, 0, "{}"), "unknown fn 0"},
        {"fn_9", Request(66, 9, "{}"), "unknown fn 9"},
        {"fn_negative", Request(66, -1, "{}"), "unknown fn -1"},
        {"ping_without_str", Request(66, PING, "{}"), "no reply 1"},
        {"ping_without_param", R"({"ver": 1, "type": 1, "seq": 66, "fn": 1, "status": 0})" "\n", "no reply 1"},
        {"jobstatus_id_text", Request(66, JOBSTATUS, R"({"id": "4"})"), "no reply 2"},
        {"execcmd_msg_mode_number",
         Request(66, EXECCMD, R"({"str": "ls", "msg_mode": 1, "block_mode": false, "jobid": 1, "user": "", "passwd": "", "sudoflag": 0})"),
         "no reply 3"},
        {"execcmd_user_null",
         Request(66, EXECCMD, R"({"str": "ls", "msg_mode": true, "block_mode": false, "jobid": 1, "user": null, "passwd": "", "sudoflag": 0})"),
         "no reply 3"},
        {"mount_without_point", Request(66, MOUNT, R"({"location": "l", "user": "u", "pwd": "p"})"), "no reply 4"},
        {"vmdetect_uuid_only", Request(66, VMDETECT, R"({"str": "uuid-1"})"), "no reply 7"},
        {"checkmachine_param_array", Request(66, CHECKMACHINE, "[]"), "no reply 8"},
    };
    DriverSession driver(GetParam());
    std::vector<std::string> expectedErrors;
    int seq = 1;
    for (const auto& c : cases) {
        driver.Write(c.line);
        // Each ping uses the running seq (1, 2, ...), so a reply can be matched to the case that
        // preceded it.
        driver.Write(Ping(seq));
        EXPECT_EQ(PingReply(seq), driver.ReadFrame()) << c.name;
        expectedErrors.push_back(c.error);
        ++seq;
    }
    ExpectCleanEnd(driver);
    // The error lines must come in the same order as the cases, one per bad line.
    EXPECT_EQ(expectedErrors, ErrorLines(driver));
}

// fn 5 is AGENTLOG, as the reply check shows. Unlike a ping without param, which gets no reply, an
// argument-less procedure is answered even with the param key missing.
TEST_P(Protocol, ProceduresWithoutArgumentsNeedNoParam) {
    DriverSession driver(GetParam());
    driver.Write(R"({"ver": 1, "type": 1, "seq": 3, "fn": 5, "status": 0})" "\n");
    EXPECT_EQ(Reply(3, AGENTLOG, R"({"size": 18, "ActivityLogs": "Job 12 finished.\n"})"), driver.ReadFrame());
    ExpectCleanEnd(driver);
}

TEST_P(Protocol, OverLongLineIsDroppedWholeAndItsTailIsNoRequest) {
    // Without dropping the whole line, its last part would be taken as a
    // request of its own: a ping with seq 666.
    DriverSession driver(GetParam());
    const std::string smuggled = Ping(666, "smuggled");
    // The x padding plus the smuggled ping make one line longer than READ_BUFFER_LEN. Only the
    // trailing Ping(1), on its own line, may be answered.
    driver.Write(std::string(READ_BUFFER_LEN - 1, 'x') + smuggled + Ping(1));
    EXPECT_EQ(PingReply(1), driver.ReadFrame());

    // The same in pieces, the newline arriving long after the cut.
    std::string longLine = std::string(70000, 'y') + smuggled;
    // 4096-byte writes make the driver see the over-long line across many reads before its newline
    // arrives.
    for (size_t pos = 0; pos < longLine.size(); pos += 4096) driver.Write(longLine.substr(pos, 4096));
    driver.Write(Ping(2));
    EXPECT_EQ(PingReply(2), driver.ReadFrame());
    ExpectCleanEnd(driver);
    // Each of the two over-long lines is reported once, not once per chunk.
    EXPECT_EQ((std::vector<std::string>{"receive -5", "receive -5"}), ErrorLines(driver));
}

// A ping request padded with blanks to the given length, newline not counted.
std::string PaddedPing(int seq, size_t length) {
    // The blanks go in after the opening brace, which JSON ignores. size() - 1 leaves out the
    // newline. length must be at least the unpadded length, or the subtraction wraps around.
    std::string line = Ping(seq);
    line.insert(1, length - (line.size() - 1), ' ');
    return line;
}

// Lengths READ_BUFFER_LEN - 1 and READ_BUFFER_LEN - 2 are answered. At READ_BUFFER_LEN the line is
// dropped with one "receive -5", and the following Ping(4) shows that nothing was sent for seq 3.
TEST_P(Protocol, LongestRequestIs65535BytesWithoutItsNewline) {
    DriverSession driver(GetParam());
    driver.Write(PaddedPing(1, READ_BUFFER_LEN - 1));
    EXPECT_EQ(PingReply(1), driver.ReadFrame());
    driver.Write(PaddedPing(2, READ_BUFFER_LEN - 2));
    EXPECT_EQ(PingReply(2), driver.ReadFrame());
    driver.Write(PaddedPing(3, READ_BUFFER_LEN));
    driver.Write(Ping(4));
    EXPECT_EQ(PingReply(4), driver.ReadFrame());
    ExpectCleanEnd(driver);
    EXPECT_EQ((std::vector<std::string>{"receive -5"}), ErrorLines(driver));
}

TEST_P(Protocol, RequestsSplitIntoPiecesAreJoined) {
    DriverSession driver(GetParam());
    const std::string request = Ping(1);
    // One write per byte, so the line can reach the driver in as many pieces as it has bytes.
    for (char c : request) driver.Write(std::string(1, c));
    EXPECT_EQ(PingReply(1), driver.ReadFrame());
    int seq = 2;
    // The cuts test the first byte alone, a cut inside the envelope, the middle, and everything
    // but the newline.
    for (size_t cut : {size_t(1), size_t(17), request.size() / 2, request.size() - 1}) {
        const std::string next = Ping(seq);
        driver.Write(next.substr(0, cut));
        // Waiting until the driver blocks before sending the rest keeps the two pieces from
        // arriving in one read.
        driver.WaitUntilBlocked();
        driver.Write(next.substr(cut));
        EXPECT_EQ(PingReply(seq), driver.ReadFrame()) << "cut at " << cut;
        ++seq;
    }
    ExpectCleanEnd(driver);
}

TEST_P(Protocol, PipelinedRequestsAreAnsweredInOrder) {
    DriverSession driver(GetParam());
    std::string batch;
    // Every third request (seq 3, 6, …, 198) is AGENTLOG and the rest are pings with distinct
    // texts, so 134 pings and 66 log calls go out in a single write.
    for (int seq = 1; seq <= 200; ++seq) {
        batch += seq % 3 == 0 ? Request(seq, AGENTLOG, "{}") : Ping(seq, "p" + std::to_string(seq));
    }
    // The next request starts in the same write and ends in a later one.
    const std::string last = Ping(201);
    // The first 10 bytes of Ping(201) ride on the batch, so the driver holds a partial line after
    // answering all 200.
    driver.Write(batch + last.substr(0, 10));
    for (int seq = 1; seq <= 200; ++seq) {
        std::string frame = driver.ReadFrame();
        // ASSERT stops at the first reply out of order. Only ping replies are compared in full;
        // the AGENTLOG replies are checked just for their seq.
        ASSERT_EQ(seq, SeqOf(frame)) << frame;
        if (seq % 3 != 0) {
            EXPECT_EQ(PingReply(seq, "p" + std::to_string(seq)), frame);
        }
    }
    driver.Write(last.substr(10));
    EXPECT_EQ(PingReply(201), driver.ReadFrame());
    ExpectCleanEnd(driver);
}

TEST_P(Protocol, SignalsDuringAReadLoseNothing) {
    // SIGUSR1 and SIGCHLD are installed without restart, as the agent's
    // SIGCHLD handler is: the wait for the rest of the line is interrupted.
    DriverSession driver(GetParam());
    // Signals are sent only after this ping is answered, so they cannot arrive before the handlers
    // are in place.
    ASSERT_NO_FATAL_FAILURE(ExpectServing(driver, 4));
    const std::string request = Ping(5, "interrupted");
    driver.Write(request.substr(0, 20));
    // Each signal is sent only while the driver waits for the rest of seq 5's line, so each one
    // interrupts a blocked read.
    for (int sig : {SIGUSR1, SIGCHLD, SIGUSR1}) {
        driver.WaitUntilBlocked();
        kill(driver.pid(), sig);
    }
    driver.WaitUntilBlocked();
    driver.Write(request.substr(20));
    EXPECT_EQ(PingReply(5, "interrupted"), driver.ReadFrame());
    ExpectCleanEnd(driver);
    EXPECT_TRUE(ErrorLines(driver).empty()) << driver.Errors();
    // Only one counted signal is required, not three.
    EXPECT_GE(SignalsSeen(driver), 1) << driver.Errors();
}

TEST_P(Protocol, StopSignalEndsTheWaitAndDropsThePartialLine) {
    DriverSession driver(GetParam());
    driver.Write(Ping(1));
    EXPECT_EQ(PingReply(1), driver.ReadFrame());
    driver.Write(Ping(2).substr(0, 30));
    driver.WaitUntilBlocked();
    // SIGHUP arrives while the driver holds 30 bytes of Ping(2). It must exit with status 3 and
    // send no reply for the partial line.
    kill(driver.pid(), SIGHUP);
    EXPECT_EQ(3, driver.Wait());
    EXPECT_EQ("", driver.ReadToEnd());
}

TEST_P(Protocol, EndOfInputDropsAnUnfinishedLastLine) {
    DriverSession driver(GetParam());
    std::string request = Ping(1);
    // Without its newline the line is never complete, so the end of input must drop it silently
    // and still give exit status 0.
    request.pop_back();  // no newline
    driver.Write(request);
    ExpectCleanEnd(driver);
}

TEST_P(Protocol, LargeReplyArrivesWholeThoughSignalsCutItsWrites) {
    DriverSession driver(GetParam());
    ASSERT_NO_FATAL_FAILURE(ExpectServing(driver, 8));
    const int size = kExecCmdResSize - 1;
    driver.Write(Request(9, EXECCMD, ExecArgs("repeat:" + std::to_string(size) + ":a")));
    std::string frame;
    // Read slowly and interrupt the driver's blocked writes meanwhile.
    for (int i = 0; i < 12; ++i) {
        driver.WaitUntilBlocked();
        kill(driver.pid(), SIGUSR1);
        frame += driver.ReadSome(4096);
    }
    // The ping goes in while the large reply is still being written. Its reply must come only
    // after the large frame ends.
    driver.Write(Ping(10));  // must not land inside the large frame
    std::string rest = driver.ReadFrame();
    const std::string expected =
        Reply(9, EXECCMD, "{\"str\": \"" + std::string(size, 'a') + "\", \"ret\": 1, \"retmsg_len\": " +
                              std::to_string(size) + "}");
    // EXPECT_TRUE is used so that a failure reports only the two sizes, not both long texts.
    EXPECT_TRUE(frame + rest == expected) << "frame of " << (frame + rest).size() << " bytes, expected "
                                          << expected.size();
    EXPECT_EQ(PingReply(10), driver.ReadFrame());
    ExpectCleanEnd(driver);
    EXPECT_GE(SignalsSeen(driver), 1) << driver.Errors();
}

TEST_P(Protocol, BytesThatAreNotUtf8BecomeQuestionMarks) {
    // Without the replacement the JSON library refuses the text and the
    // reply carries an empty param.
    struct Case {
        const char* hex;
        const char* wire;
    } cases[] = {
        {"61ff62", "a?b"},
        {"c3a9", "\\u00E9"},
        {"c3", "?"},                                // cut sequence
        {"c0af", "??"},                             // overlong
        {"eda080", "???"},                          // surrogate
        {"f4908080", "????"},                       // above U+10FFFF
        {"f09f9880e9", "\\uD83D\\uDE00?"},
        {"4a6f62e920c3a9", "Job? \\u00E9"},
    };
    DriverSession driver(GetParam());
    int seq = 1;
    for (const auto& c : cases) {
        driver.Write(Request(seq, EXECCMD, ExecArgs(std::string("hex:") + c.hex, "", "", 0)));
        // retmsg_len counts the raw input bytes, not the replaced text. For example, "f09f9880e9"
        // is 5 bytes although the wire shows two escapes and a '?'.
        const int bytes = static_cast<int>(strlen(c.hex) / 2);
        EXPECT_EQ(Reply(seq, EXECCMD, std::string("{\"str\": \"") + c.wire + "\", \"ret\": 0, \"retmsg_len\": " +
                                          std::to_string(bytes) + "}"),
                  driver.ReadFrame())
            << c.hex;
        ++seq;
    }
    ExpectCleanEnd(driver);
}

// The caller side of the endpoint against the driver: every record goes
// over the wire and back.
class Caller {
public:
    // The descriptors are duplicated so that fclose closes only these copies. in_ reads what the
    // driver writes and out_ feeds its input. in_ and out_ are declared before channel_ and proto_
    // so that they are initialized first.
    explicit Caller(DriverSession& driver)
        : in_(fdopen(dup(driver.output_fd()), "r")),
          out_(fdopen(dup(driver.input_fd()), "w")),
          channel_(in_, out_),
          proto_(&channel_) {}
    ~Caller() {
        fclose(in_);
        fclose(out_);
    }
    ExecProto& proto() { return proto_; }

private:
    FILE* in_;
    FILE* out_;
    STDIOChannel channel_;
    ExecProto proto_;
};

// The inner scope destroys the Caller before ExpectCleanEnd. The duplicated write descriptor would
// otherwise keep the driver's input open, and it would never see the end.
TEST_P(Protocol, EveryRecordRoundTripsThroughTheCallerSide) {
    DriverSession driver(GetParam());
    {
        Caller caller(driver);
        ExecProto& proto = caller.proto();

        char text[] = "hello";
        // The first value matches the text's size with its terminator, 6 for "hello". The same
        // pattern holds in the other argument structs below: 9 for "uname -a", 14 for the
        // 13-character uuid and 13 for "checkmachine".
        PINGargs ping = {6, text, false};
        char pingBuffer[4] = {};
        PINGres pong = {0, sizeof pingBuffer, pingBuffer};
        ASSERT_EQ(0, proto.call(PING, jxdr_any<jxdr_PINGargs>, &ping, jxdr_any<jxdr_PINGres>, &pong));
        EXPECT_EQ(1700000000, pong.stamp);
        // The 4-byte buffer keeps "hel" and its terminator, and msg_len reports 4.
        EXPECT_STREQ("hel", pong.msg);  // cut to the caller's buffer
        EXPECT_EQ(4, pong.msg_len);

        JOBSTATUSargs statusArgs = {7};
        JOB_STATUS status = {};
        ASSERT_EQ(0, proto.call(JOBSTATUS, jxdr_any<jxdr_JOBSTATUSargs>, &statusArgs,
                                jxdr_any<jxdr_JOBSTATUSres>, &status));
        // Unary plus yields a plain value, so EXPECT_EQ's reference parameters never bind to a
        // struct member directly.
        EXPECT_EQ(5u, +status.sts);
        EXPECT_EQ(3u, +status.typ);
        // The golden case sends id 4 and expects stg 4; here id 7 comes back as stg 7.
        EXPECT_EQ(7u, +status.stg);
        EXPECT_STREQ("/dev/sda1", status.vol.name);
        // The wire carries -1294967296, which is 3000000000 minus 2^32; the caller side reads it
        // back as the unsigned 3000000000.
        EXPECT_EQ(3000000000u, +status.vol.tm_usd);
        EXPECT_EQ(50u, +status.vol.dt_all);
        EXPECT_EQ(524288u, +status.vol.dt_fin);
        // 1ull << 40 is the wire's 1099511627776.
        EXPECT_EQ(1ull << 40, +status.dt_fin);
        EXPECT_EQ(120u, +status.tm_usd);
        EXPECT_EQ(35u, +status.act_size);
        ASSERT_NE(nullptr, +status.act_log);
        EXPECT_STREQ("Backup of /dev/sda1 started.\n\xc3\xa9t?\n", status.act_log);
        EXPECT_EQ(4096u, +status.processed_data_w);
        EXPECT_EQ(77u, +status.throughput_w);
        EXPECT_EQ(1, +status.job_statistic.DedupFlag);
        EXPECT_EQ(1, +status.job_statistic.DataIsValid);
        EXPECT_EQ(5000000000ull, +status.job_statistic.TotalDataSize);
        EXPECT_EQ(3u, +status.job_statistic.UniqueDataSize);
        EXPECT_EQ(2u, +status.job_statistic.CompressedDataSize);
        // Stays 0 from the zero initializer because the reply never sets it.
        EXPECT_EQ(0u, +status.job_statistic.MetaDataSize);  // not on the wire

        char cmd[] = "uname -a";
        char user[] = "op\xc3\xa9rateur";
        char pwd[] = "s3cret";
        // Echoed back as msg=1 block=0 job=42 sudo=1, and cmd_ret equals the jobid, 42.
        ExecCmdargs exec = {9, cmd, 1, 0, 42, user, pwd, 1};
        ExecCmdres execRes = {};
        ASSERT_EQ(0, proto.call(EXECCMD, jxdr_any<jxdr_ExecCmdargs>, &exec, jxdr_any<jxdr_ExecCmdres>, &execRes));
        EXPECT_EQ(42, execRes.cmd_ret);
        ASSERT_NE(nullptr, execRes.cmd);
        EXPECT_STREQ("cmd=uname -a msg=1 block=0 job=42 user=op\xc3\xa9rateur pwd=s3cret sudo=1", execRes.cmd);
        EXPECT_EQ(static_cast<int>(strlen(execRes.cmd)), execRes.cmd_len);

        char location[] = "nfs://srv/export";
        char mountUser[] = "u";
        char mountPwd[] = "p";
        char point[] = "";
        Mountargs mount = {location, mountUser, mountPwd, point};
        Mountres mountRes = {};
        ASSERT_EQ(0, proto.call(MOUNT, jxdr_any<jxdr_Mountargs>, &mount, jxdr_any<jxdr_Mountres>, &mountRes));
        EXPECT_EQ(0, mountRes.ret);
        EXPECT_STREQ("nfs://srv/export@;u;p", mountRes.mount_point);
        EXPECT_EQ(21, mountRes.mount_point_len);

        AGENTLOGres log = {};
        ASSERT_EQ(0, proto.call(AGENTLOG, jxdr_Noargs, nullptr, jxdr_any<jxdr_AGENTLOGres>, &log));
        EXPECT_EQ(18, log.logSize);
        EXPECT_STREQ("Job 12 finished.\n", log.pLog);

        JOB_RESULT result = {};
        ASSERT_EQ(0, proto.call(JOBRESULT, jxdr_Noargs, nullptr, jxdr_any<jxdr_JOBRESULTres>, &result));
        // 1ull << 33 is the wire's 8589934592, and 3000000000 is again the wire's -1294967296 read
        // as unsigned.
        EXPECT_EQ(1ull << 33, +result.processed_data_read);
        EXPECT_EQ(3000000000u, +result.throughput_read);
        EXPECT_EQ(12345u, +result.processed_data_write);
        EXPECT_EQ(678u, +result.throughput_write);
        EXPECT_EQ(4u, +result.recovery_count);
        EXPECT_EQ(99u, +result.protected_data);
        EXPECT_EQ(std::string(31, 'S'), result.sessionNo);
        EXPECT_EQ(std::string(36, 'G'), result.sessionGuid);

        char uuid[] = "4c4c4544-0042";
        char none[] = "";
        ExecCmdargs vm = {14, uuid, 0, 0, 1, none, none, 1};
        VMDetectInfo_t info = {};
        ASSERT_EQ(0, proto.call(VMDETECT, jxdr_any<jxdr_ExecCmdargs>, &vm, jxdr_any<jxdr_VMDetectres>, &info));
        EXPECT_EQ(1, info.vpt_type);
        EXPECT_EQ(1, info.is_local);
        // socks matches the length of the str argument in both uses: 13 here for the uuid, 6 for
        // "uuid-1" in the golden case. is_oracle_uek is 1 where sudoflag is 1, and 0 in the golden
        // case where it is 0.
        EXPECT_EQ(13, info.socks);
        EXPECT_EQ(1, info.is_oracle_uek);

        char check[] = "checkmachine";
        ExecCmdargs machine = {13, check, 0, 0, 1, none, none, 0};
        ExecCmdres machineRes = {};
        ASSERT_EQ(0, proto.call(CHECKMACHINE, jxdr_any<jxdr_ExecCmdargs>, &machine, jxdr_any<jxdr_ExecCmdres>,
                                &machineRes));
        EXPECT_STREQ("checked checkmachine", machineRes.cmd);
    }
    ExpectCleanEnd(driver);
    // A call goes out framed like a reply, so each leaves a blank line that
    // the serving side reads as an empty request.
    EXPECT_EQ(std::vector<std::string>(8, "receive -5"), ErrorLines(driver));
}

TEST_P(Protocol, PingInDiscardModeSkipsStaleRepliesUpToItsEcho) {
    DriverSession driver(GetParam());
    // The driver answers these two pings before the caller's own ping, so their replies sit ahead
    // of the echo on the stream.
    driver.Write(Ping(1, "stale1") + Ping(2, "stale2"));
    {
        Caller caller(driver);
        char text[] = "fresh";
        // The third value true selects discard mode, and the null result pointer means the caller
        // keeps nothing from the echo.
        PINGargs ping = {6, text, true};
        EXPECT_EQ(0, caller.proto().call(PING, jxdr_any<jxdr_PINGargs>, &ping, jxdr_any<jxdr_PINGres>, nullptr));
        // The stream stands right after the echo: the next call gets its own reply.
        AGENTLOGres log = {};
        ASSERT_EQ(0, caller.proto().call(AGENTLOG, jxdr_Noargs, nullptr, jxdr_any<jxdr_AGENTLOGres>, &log));
        EXPECT_STREQ("Job 12 finished.\n", log.pLog);
    }
    ExpectCleanEnd(driver);
}

TEST_P(Protocol, EachCallTakesTheNextSeqNumber) {
    DriverSession driver(GetParam());
    {
        Caller caller(driver);
        char text[] = "n";
        PINGargs ping = {2, text, false};
        char buffer[8];
        // The sequence counter is read before the calls so the test does not depend on how many
        // calls earlier tests made.
        const int base = jxdr_get_seq();
        for (int n = 1; n <= 3; ++n) {
            // The struct is reset for each call so every reply is cut to the same 8-byte buffer.
            PINGres pong = {0, sizeof buffer, buffer};
            ASSERT_EQ(0, caller.proto().call(PING, jxdr_any<jxdr_PINGargs>, &ping, jxdr_any<jxdr_PINGres>, &pong));
            EXPECT_EQ(base + n, jxdr_get_seq());
        }
    }
    ExpectCleanEnd(driver);
}

}  // namespace
