// write_data_to_session: one run of a snapshot (a plain file here) read at
// an offset and written to the open image at the same offset; a seek that
// fails gives its errno, a short read -1 with message 2008, an engine
// failure the engine's code.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "libzel.h"
#include "writerrun.h"

using namespace writertest;
using trovtest::Quote;
using trovtest::TempDir;

namespace {

constexpr uint64_t kMiB = 1 << 20;

struct Source {
    Volume volume;
    int fd = -1;
    ~Source() {
        if (fd >= 0) close(fd);
    }
};

void MakeSource(const TempDir& dir, Source& s) {
    Volume& v = s.volume;
    v.image = dir / "plain.img";
    trovtest::MakeSparseFile(v.image, 4 * kMiB);
    Scribble(v.image, {{0, 1024}}, 4096, 31);
    v.blockSize = 4096;
    v.blocks = 1024;
    v.bitmap.assign(128, 0xFF);
    v.deviceSize = 4 * kMiB;
    s.fd = open(v.image.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

TEST(WriteDataToSession, OneRunReadAndWrittenAtItsOffset) {
    TempDir dir;
    Source s;
    MakeSource(dir, s);
    ASSERT_GE(s.fd, 0);
    trovtest::Sh("mkdir -p " + Quote(dir / "dest"));
    ActivityLog log;
    zeltest::Engine session(dir / "dest");
    ASSERT_EQ(0, session.NewPoint());
    ASSERT_EQ(0, OpenImage(session, s.volume, 1, 50, true));
    std::vector<UINT8> buffer(2 * 65536);
    EXPECT_EQ(0, write_data_to_session(session.handle(), "/data", 3 * 65536, buffer.data(), 2 * 65536, s.fd));
    EXPECT_EQ("", log.Text());

    // Past the device's end: a short read.
    EXPECT_EQ(-1, write_data_to_session(session.handle(), "/data", 4 * kMiB - 65536, buffer.data(), 2 * 65536, s.fd));
    EXPECT_EQ("2 2008 read of /data failed.\n", log.Text());
    log.Clear();
    // A descriptor that cannot seek: its errno.
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    EXPECT_EQ(ESPIPE, write_data_to_session(session.handle(), "/data", 0, buffer.data(), 65536, pipeFds[0]));
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_EQ(-1, write_data_to_session(nullptr, "/data", 0, buffer.data(), 65536, s.fd));
    EXPECT_EQ("", log.Text());
    ASSERT_EQ(0, session.CloseImage());
    ASSERT_EQ(0, session.SavePoint());

    // The image holds exactly the run, at its offset.
    Volume only = s.volume;
    only.bitmap.assign(128, 0);
    for (uint64_t b = 48; b < 80; ++b) only.bitmap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    const std::string reference = Reference(s.volume.image, BitmapRuns(only), 4096, dir / "ref.raw");
    std::string out;
    EXPECT_TRUE(QemuSame(session.ImagePath(1), reference, &out)) << out;
}

TEST(WriteDataToSession, AnEngineFailureGivesTheEnginesCode) {
    TempDir dir;
    Source s;
    MakeSource(dir, s);
    ASSERT_GE(s.fd, 0);
    trovtest::Sh("mkdir -p " + Quote(dir / "dest"));
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        setenv("TROV_ZEL_FAULTS", "write_fail=1", 1);
        zeltest::Engine session(dir / "dest");
        CHILD_EXPECT(session.NewPoint() == 0);
        CHILD_EXPECT(OpenImage(session, s.volume, 1, 50, true) == 0);
        std::vector<UINT8> buffer(65536);
        CHILD_EXPECT(write_data_to_session(session.handle(), "/data", 0, buffer.data(), 65536, s.fd) == 5);
        ZELSetVolumeImageStatus(session.handle(), 5);
        CHILD_EXPECT(session.CloseImage() == 0);
        return 0;
    }));
}
