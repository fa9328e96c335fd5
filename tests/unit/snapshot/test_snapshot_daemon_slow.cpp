// The agent daemon's slow answers: one after a minute still prepares the
// device (and the wait is logged), none at all fails after 300 tries.
#include <gtest/gtest.h>

#include "snapfixture.h"
#include "snapshot.h"

using snapfixture::Sandbox;

namespace {

class SlowDaemon : public snapfixture::SandboxTest {};

}  // namespace

TEST_F(SlowDaemon, AnswerAfterSixtyOneSecondsIsTakenAndLogged) {
    EXPECT_EQ(0, Run([](Sandbox& box) {
        const std::string dev = box.BlockNode("dev", 8, 3);
        box.AgentSwitches("delay_ms=61500\n");
        snapshot_ctl* raw = nullptr;
        CHILD_EXPECT(snapshot_init(&raw, dev.c_str(), "/mnt/a", "ext4", box.cow.c_str()) == 0);
        snapshot_free(raw);
        CHILD_EXPECT(box.DebugLog().find("Wait init time: 6") != std::string::npos);
        return 0;
    }));
}

TEST_F(SlowDaemon, NoAnswerFailsAfterThreeHundredTries) {
    EXPECT_EQ(0, Run([](Sandbox& box) {
        const std::string dev = box.BlockNode("dev", 8, 3);
        box.AgentSwitches("no_answer=1\n");
        const time_t begin = time(nullptr);
        CHILD_EXPECT(send_msg(dev.c_str(), nullptr) == -1);
        CHILD_EXPECT(time(nullptr) - begin >= 299);
        CHILD_EXPECT(box.DebugLog().find("wait trovagent's initialization time out.") != std::string::npos);
        return 0;
    }));
}
