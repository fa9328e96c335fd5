// The HTTP client and the instance-metadata lookup against a scripted server
// of the test's own on 169.254.169.254:80, inside a network namespace of the
// test's own (nothing leaves the machine).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "httpclient.h"
#include "trovnet.h"
#include "logsandbox.h"
#include "trovtest.h"
#include "zellog.h"

namespace test_httpclient_net {

using trovtest::RunInNamespaces;
using trovtest::SendAll;
using trovtest::TempDir;

// Log lines of calls made outside a configured child land in a directory of
// their own.
const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

namespace {

// The server's answer: pieces sent one after the other (with a short pause
// between them), then the connection is closed.
struct Script {
    std::vector<std::string> pieces;
};

std::string Response(const std::string& head, const std::string& body) { return head + "\r\n\r\n" + body; }

// Runs body in a network namespace whose loop-back carries the metadata
// address, with a server that answers every connection with script.
int WithMetadataServer(const TempDir& dir, const Script& script,
                       const std::function<int(trovtest::TcpServer&)>& body) {
    return RunInNamespaces(CLONE_NEWNET, [&]() -> int {
        ZELInitLogger((dir / "http.log").c_str(), 5);
        CHILD_EXPECT(trovtest::SetUpLoopback({TROV_METADATA_IP "/32"}));
        trovtest::TcpServer server(TROV_METADATA_IP, TROV_METADATA_PORT, [&](int fd, const std::string&) {
            for (size_t i = 0; i < script.pieces.size(); ++i) {
                if (i) trovtest::SleepMs(30);
                if (!SendAll(fd, script.pieces[i])) return;
            }
        });
        CHILD_EXPECT(server.ok());
        return body(server);
    });
}

}  // namespace

TEST(MetadataLookup, BodyInPiecesAndTheRequestSent) {
    TempDir dir;
    Script script{{"HTTP/1.0 200 OK\r\nContent-Le", "ngth: 10\r\nServer: t\r\n\r\ni-01", "23456", "7"}};
    EXPECT_EQ(0, WithMetadataServer(dir, script, [](trovtest::TcpServer& server) {
        char value[64];
        memset(value, 'x', sizeof value);
        int len = sizeof value;
        CHILD_EXPECT(get_meta_value_by_key("instance-id", value, &len) == 0);
        CHILD_EXPECT(std::string(value) == "i-01234567");
        CHILD_EXPECT(len == 10);
        for (size_t i = 10; i < sizeof value; ++i) CHILD_EXPECT(value[i] == 0);
        auto requests = server.requests();
        CHILD_EXPECT(requests.size() == 1);
        CHILD_EXPECT(requests[0] ==
                     "GET /latest/meta-data/instance-id HTTP/1.0\r\nUser-Agent: trov/1.0\r\nAccept: */*\r\n\r\n");
        return 0;
    }));
}

TEST(MetadataLookup, ResponsesTable) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int result;
        const char* body;  // expected value on success
    } cases[] = {
        {"extra bytes dropped", {Response("HTTP/1.1 200 OK\r\nContent-Length: 4", "t2.microEXTRA")}, 0, "t2.m"},
        {"no length: empty body", {Response("HTTP/1.0 200 OK\r\nServer: x", "ignored")}, 0, ""},
        {"length header only in the header counts",
         {Response("HTTP/1.0 200 OK\r\nContent-Length: 30", "line1\nContent-Length: 2\nline3 is here..")}, 0,
         "line1\nContent-Length: 2\nline3 "},
        {"status 404", {Response("HTTP/1.0 404 Not Found\r\nContent-Length: 3", "no!")}, -2, nullptr},
        {"no status code", {Response("HTTP/1.0 OK\r\nContent-Length: 3", "abc")}, -2, nullptr},
        {"early close", {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, -4, nullptr},
        {"close before any header end", {"HTTP/1.0 200 OK\r\nContent-Len"}, -4, nullptr},
        {"negative length", {Response("HTTP/1.0 200 OK\r\nContent-Length: -20", "abc")}, -2, nullptr},
        {"oversized length", {Response("HTTP/1.0 200 OK\r\nContent-Length: 100000", "abc")}, -2, nullptr},
        {"length beyond int", {Response("HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999", "a")}, -2,
         nullptr},
        {"header never ends", {"HTTP/1.0 200 OK\r\n" + std::string(9000, 'h')}, -2, nullptr},
        {"long status words",
         {Response("HTTP/" + std::string(600, '1') + " 200 " + std::string(600, 'O'), "")}, -2, nullptr},
        {"long reason word", {Response("HTTP/1.0 200 " + std::string(600, 'O') + "\r\nContent-Length: 2", "ok")}, 0,
         "ok"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, WithMetadataServer(dir, Script{c.pieces}, [&](trovtest::TcpServer&) {
            char value[128] = {};
            int len = sizeof value;
            auto start = std::chrono::steady_clock::now();
            int rc = get_meta_value_by_key("ami-id", value, &len);
            auto took = std::chrono::steady_clock::now() - start;
            if (rc != c.result) fprintf(stderr, "%s: result %d\n", c.name, rc);
            CHILD_EXPECT(rc == c.result);
            // Failures end at once, not after receive time-outs.
            CHILD_EXPECT(took < std::chrono::seconds(4));
            if (c.body) {
                CHILD_EXPECT(std::string(value) == c.body);
                CHILD_EXPECT(len == (int)strlen(c.body));
            }
            return 0;
        })) << c.name;
    }
}

TEST(HttpGet, OutputIsAlwaysTerminated) {
    TempDir dir;
    Script script{{Response("HTTP/1.0 200 OK\r\nContent-Length: 19", "sg-0123456789abcdef")}};
    EXPECT_EQ(0, WithMetadataServer(dir, script, [](trovtest::TcpServer&) {
        struct Case {
            int room;
            const char* value;
            int len;
        } cases[] = {{5, "sg-0", 4}, {19, "sg-0123456789abcde", 18}, {20, "sg-0123456789abcdef", 19},
                     {64, "sg-0123456789abcdef", 19}, {1, "", 0}};
        for (const Case& c : cases) {
            char out[80];
            memset(out, 'x', sizeof out);
            int len = c.room;
            CHILD_EXPECT(http_get(TROV_METADATA_IP, 80, "/latest/meta-data/security-groups", out, &len) == 0);
            CHILD_EXPECT(std::string(out) == c.value);
            CHILD_EXPECT(len == c.len);
            for (int i = (int)strlen(c.value); i < c.room; ++i) CHILD_EXPECT(out[i] == 0);
            CHILD_EXPECT(out[c.room] == 'x');  // nothing beyond the room given
        }
        // Without an output buffer the call succeeds and leaves the length.
        int len = 7;
        CHILD_EXPECT(http_get(TROV_METADATA_IP, 80, "/x", nullptr, &len) == 0);
        CHILD_EXPECT(len == 7);
        return 0;
    }));
}

TEST(HttpGet, AddressAndConnectionFailures) {
    TempDir dir;
    EXPECT_EQ(0, RunInNamespaces(CLONE_NEWNET, [&]() -> int {
        ZELInitLogger((dir / "http.log").c_str(), 3);
        CHILD_EXPECT(trovtest::SetUpLoopback({TROV_METADATA_IP "/32"}));
        char out[16];
        int len = sizeof out;
        CHILD_EXPECT(http_get("300.1.2.3", 80, "/", out, &len) == -3);
        CHILD_EXPECT(http_get("metadata", 80, "/", out, &len) == -3);
        // Nothing listens: the connection is refused.
        CHILD_EXPECT(get_meta_value_by_key("instance-id", out, &len) == -1);
        // No route at all (an ordinary machine without the service).
        CHILD_EXPECT(http_get("10.9.9.9", 80, "/", out, &len) == -1);
        CHILD_EXPECT(get_meta_value_by_key(nullptr, out, &len) == -1);
        return 0;
    }));
    std::string log = trovtest::ReadFile(dir / "http.log");
    EXPECT_NE(std::string::npos, log.find("Fail to create connection:"));
    EXPECT_NE(std::string::npos, log.find("Fail to get meta data for instance-id\n"));
}

TEST(HttpC, ObjectStateAcrossOperations) {
    TempDir dir;
    Script script{{Response("HTTP/1.0 200 OK\r\nContent-Length: 2", "ok")}};
    EXPECT_EQ(0, WithMetadataServer(dir, script, [](trovtest::TcpServer&) {
        TROVHttpC::HttpC client;
        CHILD_EXPECT(client.HttpClose() == 0);  // nothing open yet
        int fd = client.HttpOpen(TROV_METADATA_IP, TROV_METADATA_PORT);
        CHILD_EXPECT(fd >= 0);
        std::string body;
        CHILD_EXPECT(client.HttpMakeRequest("/latest/meta-data/profile", body) == 0);
        CHILD_EXPECT(body == "ok");
        CHILD_EXPECT(client.HttpGetConLen() == 2);
        CHILD_EXPECT(client.HttpClose() == 0);
        CHILD_EXPECT(fcntl(fd, F_GETFD) == -1);  // really closed
        CHILD_EXPECT(client.HttpOpen("not an address", TROV_METADATA_PORT) == -3);
        return 0;
    }));
}

}  // namespace test_httpclient_net
