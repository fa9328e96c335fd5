// The line channel and the endpoint in-process, over pipes and socket
// pairs: line cutting, over-long lines, the end of the input, signals during
// a read, reply frames, and what receive and answer make of each line.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ea.h"
#include "exec_proto.h"
#include "net_conn.h"
#include "trovtest.h"

using trovtest::RunInChild;

namespace {

// Every parameterized case runs over both transports. Pipes and AF_UNIX stream socket pairs differ
// in how they buffer and in how a closed peer shows up, so the channel must behave the same over
// each.
enum class Kind { Pipe, SocketPair };

// gtest calls PrintTo to show a Kind by name in failure messages, instead of dumping its raw
// bytes.
void PrintTo(Kind kind, std::ostream* os) { *os << (kind == Kind::Pipe ? "Pipe" : "SocketPair"); }

// Two connected descriptors: read end, write end.
struct Link {
    int read = -1;
    int write = -1;
    // Link owns both ends. F_SETPIPE_SZ asks for a 1 MiB pipe so that Send of the long inputs
    // below can finish before anything reads. Its result is not checked, so a refused resize just
    // leaves the default size.
    explicit Link(Kind kind) {
        int fds[2];
        if (kind == Kind::Pipe) {
            EXPECT_EQ(0, pipe(fds));
            fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // room for a few long lines
        } else {
            EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        }
        read = fds[0];
        write = fds[1];
    }
    // The write end is closed first and the read end second. Each end holds -1 once closed, so
    // neither is closed twice.
    ~Link() {
        CloseWrite();
        if (read >= 0) close(read);
    }
    // Send loops until every byte is out, retrying after EINTR because some cases deliver signals
    // while it runs. ASSERT_GT on a failed write returns only from this helper, not from the test.
    void Send(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(write, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    // Closing the write end is how a test makes the reader see end of input. Resetting it to -1
    // lets the destructor and later calls skip it.
    void CloseWrite() {
        if (write >= 0) close(write);
        write = -1;
    }
    // Whatever is waiting on the read end, without blocking.
    std::string Drain() const {
        std::string out;
        // O_NONBLOCK is set only for the loop, so read returns -1 with EAGAIN once the pipe is
        // empty instead of waiting. The old flags are put back afterwards for later blocking
        // reads.
        int flags = fcntl(read, F_GETFL);
        fcntl(read, F_SETFL, flags | O_NONBLOCK);
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(read, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
        fcntl(read, F_SETFL, flags);
        return out;
    }
};

// A channel reading from link and writing into out.
struct Channel {
    FILE* in;
    FILE* out;
    STDIOChannel channel;
    // Both descriptors are dup'ed, so fclose in the destructor closes only the copies and the
    // Links still own their ends. channel is built from in and out, and that works only because
    // members are initialized in declaration order and in and out are declared before it.
    Channel(const Link& from, const Link& to, ChannelStopCheck stop = nullptr)
        : in(fdopen(dup(from.read), "r")), out(fdopen(dup(to.write), "w")), channel(in, out, stop) {}
    ~Channel() {
        fclose(in);
        fclose(out);
    }
};

// read_line into a buffer of the given size: its result and the text.
std::pair<int, std::string> ReadLine(NetChannel& channel, int size) {
    // The buffer is one byte longer than size and filled with 'Q', and its last byte is NUL. The
    // returned text therefore shows exactly what read_line stored and is always terminated. For
    // example, with size 8 and nothing written, the text is "QQQQQQQQ".
    std::vector<char> buffer(static_cast<size_t>(size) + 1, 'Q');  // 'Q': untouched
    buffer[static_cast<size_t>(size)] = '\0';
    int rc = channel.read_line(buffer.data(), size);
    return {rc, std::string(buffer.data())};
}

class ChannelTest : public ::testing::TestWithParam<Kind> {};

// The name generator gives each instance the suffix Pipe or SocketPair in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Links, ChannelTest, ::testing::Values(Kind::Pipe, Kind::SocketPair),
                         [](const auto& info) { return info.param == Kind::Pipe ? "Pipe" : "SocketPair"; });

using Result = std::pair<int, std::string>;

// One write carries four lines, and each must come back on its own. The count includes the
// newline, so the blank line counts 1. After the writer closes, the result is -2.
TEST_P(ChannelTest, LinesAreCutFromWhatArrivedTogether) {
    Link input(GetParam()), output(GetParam());
    Channel c(input, output);
    input.Send("a\nbb\n\nccc\n");
    EXPECT_EQ(Result(2, "a\n"), ReadLine(c.channel, 64));
    EXPECT_EQ(Result(3, "bb\n"), ReadLine(c.channel, 64));
    EXPECT_EQ(Result(1, "\n"), ReadLine(c.channel, 64));
    EXPECT_EQ(Result(4, "ccc\n"), ReadLine(c.channel, 64));
    input.CloseWrite();
    EXPECT_EQ(-2, ReadLine(c.channel, 64).first);
}

TEST_P(ChannelTest, BufferBoundaryAndOverLongLines) {
    Link input(GetParam()), output(GetParam());
    Channel c(input, output);
    // Buffer of 8: 7 bytes of text at most.
    input.Send("123456\n1234567\n12345678\nnext\n" + std::string(50, 'x') + "smuggled\nlast\n");
    // A buffer of 8 holds at most 7 text bytes. "123456\n" fits whole, and "1234567\n" fits only
    // once its newline is left out, which is consumed with it.
    EXPECT_EQ(Result(7, "123456\n"), ReadLine(c.channel, 8));
    EXPECT_EQ(Result(7, "1234567"), ReadLine(c.channel, 8));  // fits only without its newline
    // "12345678\n" has eight text bytes, so it yields kLineTooLong with the first seven kept. The
    // rest of that line, through its newline, is dropped, so the next call starts at "next".
    EXPECT_EQ(Result(kLineTooLong, "1234567"), ReadLine(c.channel, 8));
    EXPECT_EQ(Result(5, "next\n"), ReadLine(c.channel, 8));
    // The 50 x's and "smuggled" form a single over-long line, so all of it is dropped and
    // "smuggled" never comes back as a line of its own.
    EXPECT_EQ(Result(kLineTooLong, "xxxxxxx"), ReadLine(c.channel, 8));
    EXPECT_EQ(Result(5, "last\n"), ReadLine(c.channel, 8));
    // A buffer of 1 has no room for any text after the terminator, so the call is refused with
    // -EINVAL.
    EXPECT_EQ(-EINVAL, ReadLine(c.channel, 1).first);
}

TEST_P(ChannelTest, EndOfInputDropsAnUnfinishedLine) {
    Link input(GetParam()), output(GetParam());
    Channel c(input, output);
    // The trailing "half a line" has no newline, so after end of input it is never returned. Every
    // later call keeps answering -2.
    input.Send("done\nhalf a line");
    input.CloseWrite();
    EXPECT_EQ(Result(5, "done\n"), ReadLine(c.channel, 64));
    EXPECT_EQ(-2, ReadLine(c.channel, 64).first);
    EXPECT_EQ(-2, ReadLine(c.channel, 64).first);
}

TEST_P(ChannelTest, EndOfInputInsideAnOverLongLine) {
    Link input(GetParam()), output(GetParam());
    Channel c(input, output);
    // An over-long line that end of input cuts off ends in -2, not kLineTooLong, because no
    // newline ever closes it.
    input.Send(std::string(100, 'x'));
    input.CloseWrite();
    EXPECT_EQ(-2, ReadLine(c.channel, 8).first);
}

TEST_P(ChannelTest, ReplyFrameIsTextNulAndTwoNewlines) {
    Link input(GetParam()), output(GetParam());
    Channel c(input, output);
    fputs("held by the stream\n", c.out);  // e.g. a debug line echoed to the console
    // write_line frames the text as text, NUL, "\n\n" and returns the text length plus one: 5 + 1
    // = 6, so the NUL counts but the newlines do not. What the stream already held goes out first,
    // making 19 + 5 + 3 = 27 bytes.
    EXPECT_EQ(6, c.channel.write_line("{\"a\"}"));
    EXPECT_EQ(std::string("held by the stream\n{\"a\"}\0\n\n", 27), output.Drain());
    // An empty text still produces a full frame of three bytes, and the result is 1 for its NUL.
    EXPECT_EQ(1, c.channel.write_line(""));
    EXPECT_EQ(std::string("\0\n\n", 3), output.Drain());
}

TEST_P(ChannelTest, WriteToAClosedReaderFails) {
    Kind kind = GetParam();
    // The case runs in a child because it changes SIGPIPE. With SIGPIPE ignored, writing to a pipe
    // or socket with no reader fails with EPIPE, so write_line returns -1 instead of the process
    // being killed.
    EXPECT_EQ(0, RunInChild([kind] {
        signal(SIGPIPE, SIG_IGN);
        Link input(kind), output(kind);
        Channel c(input, output);
        close(output.read);
        // Setting -1 keeps output's destructor from closing the already closed descriptor a second
        // time.
        output.read = -1;
        CHILD_EXPECT(c.channel.write_line("{}") == -1);
        return 0;
    }));
}

// These flags are shared with signal handlers, hence volatile sig_atomic_t. g_stopping drives the
// channel's stop check through IsStopping.
volatile sig_atomic_t g_signals = 0;
volatile sig_atomic_t g_stopping = 0;

void CountSignal(int) { g_signals = g_signals + 1; }
bool IsStopping() { return g_stopping != 0; }

// The zeroed sa_flags leave out SA_RESTART. A blocked read is therefore interrupted with EINTR
// instead of being resumed by the kernel, which is exactly what the interrupted-read cases need.
void InstallWithoutRestart(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// Starts a writer process that runs body with the link's write end.
pid_t StartWriter(Link& link, const std::function<void(pid_t reader)>& body) {
    // The reader's pid is taken before fork so the writer knows whom to signal. fflush(nullptr)
    // keeps stdio buffers from being written by both processes. The writer ends with _exit, so it
    // never runs the parent's destructors. Closing the parent's write end leaves the writer as its
    // only holder.
    pid_t reader = getpid();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body(reader);
        _exit(0);
    }
    link.CloseWrite();
    return pid;
}

TEST_P(ChannelTest, InterruptedReadKeepsItsDataAndGoesOn) {
    Kind kind = GetParam();
    EXPECT_EQ(0, RunInChild([kind] {
        InstallWithoutRestart(SIGUSR1);
        InstallWithoutRestart(SIGCHLD);
        Link input(kind), output(kind);
        Channel c(input, output, IsStopping);
        // The writer sends half a line, then three times waits until the reader sleeps in read and
        // signals it. Only after that does it send the rest. read_line must join both halves
        // across the interruptions into one 18-byte line.
        pid_t writer = StartWriter(input, [&](pid_t reader) {
            input.Send("{\"first\": ");
            for (int sig : {SIGUSR1, SIGCHLD, SIGUSR1}) {
                trovtest::WaitUntilSleeping(reader);
                kill(reader, sig);
            }
            trovtest::WaitUntilSleeping(reader);
            input.Send("\"half\"}\n");
        });
        Result got = ReadLine(c.channel, 64);
        waitpid(writer, nullptr, 0);
        CHILD_EXPECT(got == Result(18, "{\"first\": \"half\"}\n"));
        CHILD_EXPECT(g_signals >= 1);
        return 0;
    }));
}

TEST_P(ChannelTest, InterruptedReadWhileStoppingReturnsAndKeepsItsData) {
    Kind kind = GetParam();
    EXPECT_EQ(0, RunInChild([kind] {
        // The signal stands for SIGHUP or SIGALRM: its handler sets the stop flag.
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        // This handler only sets g_stopping. An interrupted read that then finds the stop check
        // true returns 0 and keeps the half line it already has.
        sa.sa_handler = [](int) { g_stopping = 1; };
        sigaction(SIGUSR1, &sa, nullptr);
        Link input(kind), output(kind);
        Link ack(Kind::Pipe);
        Channel c(input, output, IsStopping);
        pid_t writer = StartWriter(input, [&](pid_t reader) {
            input.Send("{\"a\": ");
            trovtest::WaitUntilSleeping(reader);
            kill(reader, SIGUSR1);
            char byte;
            // The writer waits on ack, retrying after EINTR, until the reader has returned and
            // cleared the stop flag. Otherwise the rest of the line could arrive while the reader
            // is still stopping.
            while (read(ack.read, &byte, 1) < 0 && errno == EINTR) {
            }
            input.Send("1}\n");
        });
        Result first = ReadLine(c.channel, 64);
        CHILD_EXPECT(first.first == 0);
        g_stopping = 0;
        ack.Send("k");
        // The second read joins the kept "{\"a\": " with the late "1}\n" into one 9-byte line,
        // showing nothing was lost when the first read returned.
        Result second = ReadLine(c.channel, 64);
        waitpid(writer, nullptr, 0);
        CHILD_EXPECT(second == Result(9, "{\"a\": 1}\n"));
        return 0;
    }));
}

TEST_P(ChannelTest, NoReadAtAllOnceStopping) {
    Link input(GetParam()), output(GetParam());
    // The stop check always answers true, so read_line returns 0 before reading anything.
    Channel c(input, output, [] { return true; });
    EXPECT_EQ(0, ReadLine(c.channel, 64).first);  // would block forever otherwise
    input.Send("ready\n");
    EXPECT_EQ(0, ReadLine(c.channel, 64).first);  // not even what has arrived
}

// A valid request with seq 4. Several cases reuse it, both as wire text and as a message built
// with jxdr_create.
const std::string kPing = R"({"ver": 1, "type": 1, "seq": 4, "fn": 1, "status": 0, "param": {"str": "x"}})";

TEST_P(ChannelTest, ReceiveResults) {
    Link input(GetParam()), output(GetParam());
    Channel c(input, output);
    ExecProto proto(&c.channel);
    // The lines, in order, are: a valid request; an empty line; non-JSON; the request with a
    // trailing NUL, as in a reply frame; the request with a NUL after its tenth byte;
    // READ_BUFFER_LEN spaces before the request, too long for the buffer; and the request with no
    // newline.
    input.Send(kPing + "\n" + "\n" + "garbage\n" + kPing + std::string(1, '\0') + "\n" +
               kPing.substr(0, 10) + std::string(1, '\0') + kPing.substr(10) + "\n" +
               std::string(READ_BUFFER_LEN, ' ') + kPing + "\n" + kPing);
    input.CloseWrite();
    JXDR* m = nullptr;
    EXPECT_EQ(0, proto.receive(m));
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(4, m->x_hr.seq);
    jxdr_destroy(m);
    EXPECT_EQ(kReceiveNoMessage, proto.receive(m));  // empty line
    EXPECT_EQ(nullptr, m);
    EXPECT_EQ(kReceiveNoMessage, proto.receive(m));  // not JSON
    EXPECT_EQ(0, proto.receive(m));                  // a frame's NUL at the end is no harm
    jxdr_destroy(m);
    EXPECT_EQ(kReceiveNoMessage, proto.receive(m));  // a NUL inside is
    EXPECT_EQ(kReceiveNoMessage, proto.receive(m));  // too long
    EXPECT_EQ(-2, proto.receive(m));                 // the last line has no newline
    EXPECT_EQ(nullptr, m);
}

TEST_P(ChannelTest, ReceiveInterruptedWhileStopping) {
    Link input(GetParam()), output(GetParam());
    Channel c(input, output, [] { return true; });
    ExecProto proto(&c.channel);
    JXDR* m = nullptr;
    // When the stop check holds, receive gives kReceiveNothing, which is distinct from the
    // kReceiveNoMessage of a line that arrived but did not decode.
    EXPECT_EQ(kReceiveNothing, proto.receive(m));
}

// The service for answer copies the text and its length into the result and stamps 42, which the
// reply then carries as "sp".
int Echo(PINGargs* args, PINGres* result) {
    strcpy(result->msg, args->msg);
    result->msg_len = args->msg_len;
    result->stamp = 42;
    return 0;
}

TEST_P(ChannelTest, AnswerRepliesOnlyWhenTheArgumentsDecode) {
    Link input(GetParam()), output(GetParam());
    Channel c(input, output);
    ExecProto proto(&c.channel);
    JXDR* good = jxdr_create(kPing.c_str());
    ASSERT_NE(nullptr, good);
    const std::string reply = R"({"ver": 1, "type": 2, "seq": 4, "fn": 1, "status": 0, "param": {"str": "x", "sp": 42}})";
    // answer decodes the arguments, runs Echo and writes the reply frame. It returns what
    // write_line returned: the reply's length plus one for the NUL. The reply keeps seq 4, turns
    // type 1 into 2, and puts Echo's text and stamp in param.
    EXPECT_EQ(static_cast<int>(reply.size()) + 1,
              proto.answer(good, jxdr_any<jxdr_PINGargs>, jxdr_any<jxdr_PINGres>, ea_svc_any<Echo>));
    EXPECT_EQ(reply + std::string("\0\n\n", 3), output.Drain());
    jxdr_destroy(good);

    JXDR* bad = jxdr_create(R"({"ver": 1, "type": 1, "seq": 5, "fn": 1, "status": 0, "param": {"msg": "x"}})");
    ASSERT_NE(nullptr, bad);
    // The param has "msg" instead of "str", so the arguments do not decode. answer returns
    // kAnswerBadArguments and writes nothing at all, which is why Drain finds no frame.
    EXPECT_EQ(kAnswerBadArguments,
              proto.answer(bad, jxdr_any<jxdr_PINGargs>, jxdr_any<jxdr_PINGres>, ea_svc_any<Echo>));
    EXPECT_EQ("", output.Drain());
    jxdr_destroy(bad);
}

TEST(ReceiveTrace, LinesThatAreNoRequestAreTracedWithPasswordsMasked) {
    trovtest::TempDir dir;
    mkdir((dir / "logs").c_str(), 0755);
    const std::string secretLine = R"({"fn": 3, "param": {"user": "root", "passwd": "hunter2"}, oops)";
    const std::string longLine = "{" + std::string(20000, 'a') + R"("pwd": "tail-secret"})";
    // The environment is set inside the child so that only it traces, into dir/logs/ealib.log. It
    // receives three lines: non-JSON with a password, a long line ending in a password, and a line
    // longer than READ_BUFFER_LEN.
    EXPECT_EQ(0, RunInChild([&] {
        setenv("ZEZUVIZOZ_DEBUG", "1", 1);
        setenv("DUDEVOR_HOME", dir.path().c_str(), 1);
        Link input(Kind::Pipe), output(Kind::Pipe);
        Channel c(input, output);
        ExecProto proto(&c.channel);
        input.Send(secretLine + "\n" + longLine + "\n" + std::string(READ_BUFFER_LEN + 5, 'z') + "\n");
        JXDR* m = nullptr;
        CHILD_EXPECT(proto.receive(m) == kReceiveNoMessage);
        CHILD_EXPECT(proto.receive(m) == kReceiveNoMessage);
        CHILD_EXPECT(proto.receive(m) == kReceiveNoMessage);
        return 0;
    }));
    std::string trace = trovtest::ReadFile(dir / "logs/ealib.log");
    EXPECT_EQ(std::string::npos, trace.find("hunter2"));
    EXPECT_EQ(std::string::npos, trace.find("tail-secret"));
    auto lines = trovtest::SplitLines(trace);
    // Four trace lines are expected because the 20,000-character line is traced as two, its cut
    // start and then its tail, while each other line gives one.
    ASSERT_EQ(4u, lines.size()) << trace;
    EXPECT_NE(std::string::npos,
              lines[0].find(R"("passwd": "***"}, oops: )" + std::to_string(secretLine.size()) + "."))
        << lines[0];
    // A long line: its start (cut), then its last 10,000 characters.
    EXPECT_NE(std::string::npos, lines[1].find("]{aaaa"));
    // Masking comes before the tail is taken. The masked end is 13 characters long, so the last
    // 10,000 characters are 9,987 a's followed by it, and then the original size.
    const std::string maskedTail = R"("pwd": "***"}: )" + std::to_string(longLine.size()) + ".";
    EXPECT_EQ(std::string(10000 - 13, 'a') + maskedTail,
              lines[2].substr(lines[2].size() - (10000 - 13 + maskedTail.size())));
    EXPECT_NE(std::string::npos, lines[3].find("longer than 65535 bytes dropped: zzz"));
}

}  // namespace
