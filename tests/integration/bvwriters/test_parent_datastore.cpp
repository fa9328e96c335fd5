// The parent recovery point on a data-store destination (output formats 3
// and 4): there the node's record of its last data store alone decides
// whether the job may build on the parent. The record lives in
// "/var/lib/trov_cache/backup.bat", so every case runs in a mount namespace
// of its own with a tmpfs over /var/lib.
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "trovbackupvol.h"
#include "trovimage.h"
#include "trovtest.h"
#include "verifybackup.h"
#include "zeltest.h"

namespace test_parent_datastore {

namespace {

using trovtest::Quote;

constexpr const char* kRecord = "/var/lib/trov_cache/backup.bat";
constexpr uint64_t kCapacity = 1 << 20;

// The node's record: "-" none at all, else the file's text.
void WriteRecord(const std::string& text) {
    unlink(kRecord);
    if (text != "-") trovtest::WriteFile(kRecord, text);
}

// A saved recovery point of one image of disk 1 written with options, with
// a compression level the job below does not carry (which a data store
// does not look at).
std::string MakeParent(const std::string& dest, PZELOptions options) {
    trovtest::Sh("mkdir -p " + Quote(dest));
    zeltest::Engine session(dest, options);
    EXPECT_EQ(0, session.NewPoint());
    session.point().config.compressLevel = 3;
    EXPECT_EQ(0, session.NewImage(1, 2, kCapacity, true));
    EXPECT_EQ(0, session.CloseImage());
    EXPECT_EQ(0, session.SavePoint());
    return session.pointDir();
}

struct DataStoreCase {
    const char* name;
    ZEL_OUT_FORMAT format;
    bool rpsInfo;        // the block carries the server member
    const char* dsName;  // the job's data store name
    const char* record;  // the node's record ("-": no file)
    int check;           // check_option
};

TEST(ParentOnADataStore, TheNodesLastDataStoreDecides) {
    if (!trovtest::IsRoot()) GTEST_SKIP() << "needs root for a mount namespace";
    const DataStoreCase cases[] = {
        {"no server member", ZEL_DEDUP_F, false, "ds1", "DATASTORE_UUID=old\n", 0},
        {"no data store name", ZEL_DEDUP_F, true, "", "DATASTORE_UUID=old\n", 0},
        {"nothing recorded yet", ZEL_DEDUP_F, true, "ds1", "", 0},
        {"the same data store", ZEL_DEDUP_F, true, "ds1", "DATASTORE_UUID=new\n", 0},
        {"a new data store", ZEL_DEDUP_F, true, "ds1", "DATASTORE_UUID=old\n", 1},
        {"a new data store of a recovery-point server", ZEL_RPS_F, true, "ds1", "DATASTORE_UUID=old\n", 1},
        {"the record cannot be read", ZEL_DEDUP_F, true, "ds1", "-", -1},
        {"a record without its value", ZEL_DEDUP_F, true, "ds1", "DATASTORE_UUID", -1},
    };
    trovtest::TempDir dir;
    int n = 0;
    for (const DataStoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dest = dir / ("dest" + std::to_string(n++));
        EXPECT_EQ(0, trovtest::RunInNamespaces(CLONE_NEWNS, [&] {
            CHILD_EXPECT(mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") == 0);
            CHILD_EXPECT(mkdir("/var/lib/trov_cache", 0755) == 0);
            st_zel rps{};
            snprintf(rps.data_store.uuid, sizeof rps.data_store.uuid, "new");
            snprintf(rps.data_store.ds_name, sizeof rps.data_store.ds_name, "%s", c.dsName);
            ZELOptions options{};
            options.formatType = c.format;
            options.pRpsInfo = c.rpsInfo ? &rps : nullptr;
            const std::string parent = MakeParent(dest, &options);
            WriteRecord(c.record);

            CHILD_EXPECT(check_option(&options, parent.c_str()) == c.check);
            ZelImageHelper helper(parent.c_str(), &options, c.format);
            CHILD_EXPECT(helper.option_no_change == (c.check == 0));
            std::vector<UINT8> disk = zeltest::Guid(1);
            if (c.check != 0) {
                CHILD_EXPECT(helper.connect() == 2);
                CHILD_EXPECT(helper.check_verify(disk.data(), kCapacity) == 0);
                return 0;
            }
            CHILD_EXPECT(helper.connect() == 0);
            CHILD_EXPECT(helper.check_verify(disk.data(), kCapacity) == 1);
            // Another data store used by this node meanwhile: the parent's
            // images no longer count.
            WriteRecord("DATASTORE_UUID=other\n");
            const int expected = c.rpsInfo && *c.dsName ? 0 : 1;
            CHILD_EXPECT(helper.check_verify(disk.data(), kCapacity) == expected);
            return 0;
        }));
    }
}

}  // namespace

}  // namespace test_parent_datastore
