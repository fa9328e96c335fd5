// Moves by copying never leave the data in no place: a source that cannot be
// removed (immutable) leaves the new data at the destination and the call
// fails; MoveFile does not copy such a source again and again. Locally and
// through the stand-in remote side.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "porting.h"
#include "standin_fixture.h"
#include "trovcpp/unique_fd.h"
#include "trovtest.h"
#include "zelsvc.h"

namespace test_porting_copymove {

namespace {

using trovtest::ReadFile;
using trovtest::RunInChild;

// Sets or clears the immutable flag of a file; false when the file system
// cannot.
bool SetImmutable(const std::string& path, bool on) {
    trov::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// An immutable file for the life of the object.
class Immutable {
public:
    explicit Immutable(std::string path) : path_(std::move(path)), set_(SetImmutable(path_, true)) {}
    ~Immutable() {
        if (set_) SetImmutable(path_, false);
    }
    bool set() const { return set_; }

private:
    std::string path_;
    bool set_;
};

// The names in dir, blank-separated, sorted.
std::string Names(const std::string& dir) { return trovtest::ShOutput("ls -A '" + dir + "' | tr '\\n' ' '"); }

// The data moved: 3 MiB, made when a test first needs it (not at the start
// of every test of the program).
const std::string& NewData() {
    static const std::string data(3 << 20, 'n');
    return data;
}
const std::string kOld = "old data of the destination";

// One way of moving an immutable source onto a destination with old data.
struct Row {
    const char* name;
    bool remote;
    bool moveFile;      // MoveFile with isCloud (else MoveFileByCopyDelete)
    bool needBackedUp;  // MoveFile's backup of the destination
};

class CopyMoveOfAnImmutableSource : public ::testing::TestWithParam<Row> {};

TEST_P(CopyMoveOfAnImmutableSource, KeepsTheNewDataAtTheDestinationAndFails) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root for the immutable flag";
    const Row& row = GetParam();
    Standin s;
    const std::string dir = row.remote ? s.Root() : s.Dir() / "local";
    mkdir(dir.c_str(), 0755);
    trovtest::WriteFile(dir + "/src", NewData());
    trovtest::WriteFile(dir + "/dst", kOld);
    Immutable frozen(dir + "/src");
    if (!frozen.set()) GTEST_SKIP() << "the file system of " << dir << " has no immutable flag";
    const std::string src = row.remote ? "/src" : dir + "/src";
    const std::string dst = row.remote ? "/dst" : dir + "/dst";

    EXPECT_EQ(0, RunInChild([&] {
        s.Prepare(3);
        if (row.remote) CHILD_EXPECT(s.Enable());
        if (row.moveFile) {
            CHILD_EXPECT(!MoveFile(src.c_str(), dst.c_str(), TRUE, row.needBackedUp ? TRUE : FALSE));
        } else {
            CHILD_EXPECT(MoveFileByCopyDelete(src.c_str(), dst.c_str()) == -2);
        }
        return 0;
    }));
    EXPECT_TRUE(ReadFile(dir + "/dst") == NewData()) << "the destination lost the moved data";
    EXPECT_TRUE(ReadFile(dir + "/src") == NewData());
    if (row.needBackedUp) {
        EXPECT_EQ(kOld, ReadFile(dir + "/dst_ToMove"));
        EXPECT_EQ("dst dst_ToMove src ", Names(dir)) << "a partial copy is left";
    } else {
        EXPECT_EQ("dst src ", Names(dir)) << "a partial copy is left";
    }
    // One copy, one failed removal: not copied again for each retry.
    const std::string log = s.Log();
    EXPECT_EQ(1, CountOf(log, "MoveFileByCopyDelete: Failed to remove")) << log;
    if (row.moveFile) {
        EXPECT_TRUE(Contains(log, "MoveFile: Failed to move file")) << log;
    }
}

const Row kRows[] = {
    {"CopyDelete", false, false, false},
    {"MoveFile", false, true, false},
    {"MoveFileWithBackup", false, true, true},
    {"RemoteCopyDelete", true, false, false},
    {"RemoteMoveFile", true, true, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, CopyMoveOfAnImmutableSource, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A copy that cannot be made changes nothing: the destination keeps its old
// data and no partial copy is left.
TEST(CopyMove, AFailedCopyLeavesTheDestinationAsItWas) {
    trovtest::TempDir dir;
    trovtest::WriteFile(dir / "dst", kOld);
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0644));
    // In a child: the other tests' children set up their debug logs.
    auto move = [&](const std::string& from) {
        return RunInChild([&] { return MoveFileByCopyDelete((dir / from).c_str(), (dir / "dst").c_str()) == -1 ? 0 : 1; });
    };
    EXPECT_EQ(0, move("fifo"));
    // The copy's name beside the destination is taken by a link: never
    // written through.
    trovtest::WriteFile(dir / "src", NewData());
    trovtest::WriteFile(dir / "elsewhere", "untouched");
    EXPECT_EQ(0, RunInChild([&] {
        for (int i = 0; i < 8; ++i) {
            const std::string name = dir / ("dst.moving-" + std::to_string(getpid()) + "-" + std::to_string(i));
            CHILD_EXPECT(symlink((dir / "elsewhere").c_str(), name.c_str()) == 0);
        }
        CHILD_EXPECT(MoveFileByCopyDelete((dir / "src").c_str(), (dir / "dst").c_str()) == -1);
        return 0;
    }));
    EXPECT_EQ(kOld, ReadFile(dir / "dst"));
    EXPECT_EQ("untouched", ReadFile(dir / "elsewhere"));
    EXPECT_TRUE(ReadFile(dir / "src") == NewData());
}

}  // namespace

}  // namespace test_porting_copymove
