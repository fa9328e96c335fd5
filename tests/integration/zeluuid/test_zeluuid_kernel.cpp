// genGUID and genStrGUID read the kernel's UUID file itself: a known text is
// bind-mounted over it in a private mount namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>

#include <string>

#include "trovtest.h"
#include "zeluuid.h"

namespace test_zeluuid_kernel {

using trovtest::TempDir;

TEST(KernelGuid, KnownKernelTextGivesTheDocumentedBytesAndTexts) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root";
    TempDir dir;
    trovtest::WriteFile(dir / "uuid", "a0a1a2a3-b0b1-c0c1-d0d1-e0e1e2e3e4e5\n");
    EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
        CHILD_EXPECT(mount((dir / "uuid").c_str(), "/proc/sys/kernel/random/uuid", nullptr, MS_BIND,
                           nullptr) == 0);
        const unsigned char expected[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xb0, 0xb1, 0xc0, 0xc1,
                                            0xd0, 0xd1, 0xe3, 0xe2, 0xe1, 0xe0, 0xe5, 0xe4};
        GUID g = {0};
        CHILD_EXPECT(genGUID(g) == 0);
        CHILD_EXPECT(memcmp(g, expected, 16) == 0);
        char text[37];
        CHILD_EXPECT(genStrGUID(text, sizeof text) == 0);
        CHILD_EXPECT(std::string(text) == "a0a1a2a3-b0b1-c0c1-d0d1-e0e1e2e3e4e5");
        CHILD_EXPECT(GUIDToStr(g, text, sizeof text) == 0);
        CHILD_EXPECT(std::string(text) == "a0a1a2a3-b0b1-c0c1-d0d1-e3e2e1e0e5e4");
        // An unreadable kernel source is a failure, not a zero GUID.
        CHILD_EXPECT(umount("/proc/sys/kernel/random/uuid") == 0);
        trovtest::WriteFile(dir / "short", "a0a1");
        CHILD_EXPECT(mount((dir / "short").c_str(), "/proc/sys/kernel/random/uuid", nullptr,
                           MS_BIND, nullptr) == 0);
        CHILD_EXPECT(genGUID(g) == -1);
        CHILD_EXPECT(genStrGUID(text, sizeof text) == -1);
        return 0;
    }));
}

}  // namespace test_zeluuid_kernel
