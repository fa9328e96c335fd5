// A server that accepts and never answers: the client gives up after ten
// receive time-outs of 5 seconds each (about 55 seconds).
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>

#include "httpclient.h"
#include "trovnet.h"
#include "logsandbox.h"
#include "trovtest.h"
#include "zellog.h"

// Log lines of calls made outside a configured child land in a directory of
// their own.
const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

TEST(MetadataLookup, SilentServerEndsAfterTheReceiveRetries) {
    trovtest::TempDir dir;
    EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNET, [&]() -> int {
        ZELInitLogger((dir / "http.log").c_str(), 3);
        CHILD_EXPECT(trovtest::SetUpLoopback({TROV_METADATA_IP "/32"}));
        trovtest::TcpServer server(TROV_METADATA_IP, TROV_METADATA_PORT,
                                   [](int, const std::string&) { trovtest::SleepMs(60000); });
        char value[32];
        int len = sizeof value;
        auto start = std::chrono::steady_clock::now();
        CHILD_EXPECT(get_meta_value_by_key("instance-id", value, &len) == -4);
        auto took = std::chrono::steady_clock::now() - start;
        CHILD_EXPECT(took >= std::chrono::seconds(50) && took < std::chrono::seconds(65));
        return 0;
    }));
    std::string log = trovtest::ReadFile(dir / "http.log");
    size_t tries = 0;
    for (size_t at = log.find("Try again.\n"); at != std::string::npos; at = log.find("Try again.\n", at + 1)) ++tries;
    EXPECT_EQ(10u, tries);
}
