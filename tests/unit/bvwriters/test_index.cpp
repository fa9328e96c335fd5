// The volume image and its index record: golden bytes from a table of
// records and job settings (the bitmap's address as wide as a pointer of
// the build), refusals, and what the engine stand-in keeps of an index.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "libzel.h"
#include "morwen.h"
#include "trovbackupvol.h"
#include "volumeimage.h"
#include "writerfixture.h"

using namespace writertest;
using trovtest::Quote;
using trovtest::TempDir;

namespace {

// Expected bytes, written byte by byte, little-endian.
class Golden {
public:
    // The expected record starts all zero while the index under test is prefilled with 0xEE, so
    // equality also proves the builder clears every byte it does not set.
    Golden() : bytes_(ZEL_IMAGE_INDEX_SIZE, 0) {}
    // Writes value little-endian into width bytes, keeping only the low ones: Int(16, 0x123456789,
    // 8) puts 89 67 45 23 01 00 00 00 at bytes 16 to 23.
    void Int(size_t offset, uint64_t value, size_t width) {
        for (size_t i = 0; i < width; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    // Copies the characters without a terminator; the zero after them comes from the initial fill.
    void Text(size_t offset, const std::string& text) {
        for (size_t i = 0; i < text.size(); ++i) bytes_[offset + i] = static_cast<uint8_t>(text[i]);
    }
    void Bytes(size_t offset, const uint8_t* data, size_t n) {
        for (size_t i = 0; i < n; ++i) bytes_[offset + i] = data[i];
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// One record case: job and volume inputs, then the compression level and the algorithm name the
// record is expected to hold.
struct IndexCase {
    const char* name;
    uint32_t blockSize;
    uint64_t used;
    int compressEnable, compressLevel;
    int encrypt, algoEnable;
    const char* algo;
    const char* fsType;
    // Expected.
    uint32_t level;
    const char* algoWritten;  // null: not encrypted
};

// The cases show the mapping. The level is written only with compression enabled ("plain" asks
// level 5, expects 0). An algorithm name is written only with a password enabled: the named one if
// algoEnable is set, else the library default ("default algorithm" gives AES192 but expects
// defaultAlgo).
TEST(ImageIndex, GoldenBytes) {
    std::string defaultAlgo = ZELGetEncryptAlgoName(ZELGetDefaultEncryptAlgo());
    const std::string longType(200, 't');
    const IndexCase cases[] = {
        {"plain", 4096, 1000, 0, 5, 0, 1, "AES128", "ext4", 0, nullptr},
        {"compressed", 4096, 1000, 1, 3, 0, 0, "", "ext4", 3, nullptr},
        {"named algorithm", 1024, 77, 0, 0, 1, 1, "AES128", "ext3", 0, "AES128"},
        {"default algorithm", 2048, 5, 1, 9, 1, 0, "AES192", "xfs", 9, defaultAlgo.c_str()},
        {"long type name", 512, 3, 0, 0, 0, 0, "", longType.c_str(), 0, nullptr},
        {"largest block size", 32768, 1u << 20, 0, 0, 0, 0, "", "xfs", 0, nullptr},
    };
    const std::vector<uint8_t> bitmap = {0xFF, 0x0F, 0x00, 0x80};
    const std::vector<uint8_t> guid = zeltest::Guid(9);
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(c.name);
        st_session session;
        memset(&session, 0, sizeof session);
        session.compress_enable = c.compressEnable;
        session.compress_level = c.compressLevel;
        session.encrypt_passwd_enable = c.encrypt;
        session.encrypt_algo_enable = c.algoEnable;
        // snprintf bounds the copy to the session field and always terminates it.
        snprintf(session.encrypt_algo, sizeof session.encrypt_algo, "%s", c.algo);
        ImageIndexSource source;
        source.usedBlockCount = c.used;
        source.deviceSize = 0x123456789ull;
        source.mountPoint = "/mnt/data";
        source.deviceName = "/dev/mapper/vg-data";
        source.fsType = c.fsType;
        source.blockSize = c.blockSize;
        source.bitmapLen = bitmap.size();
        source.bitmapStart = 1;
        source.bitmapEnd = 31;
        source.bitmap = bitmap.data();
        source.sessionGuid = guid.data();
        std::vector<uint8_t> index(ZEL_IMAGE_INDEX_SIZE, 0xEE);
        ASSERT_EQ(0, BuildImageIndex(source, session, index.data()));

        Golden g;
        g.Int(8, c.used, 8);
        g.Int(16, 0x123456789ull, 8);
        // Used bytes are block size times used blocks, e.g. 4096 × 1000 = 4,096,000, which is
        // checked again after the loop.
        g.Int(24, static_cast<uint64_t>(c.blockSize) * c.used, 8);
        g.Text(32, "/mnt/data");
        g.Text(4129, "/dev/mapper/vg-data");
        // The type field keeps at most 128 characters, so the 200-character name is expected to be
        // cut to 128.
        g.Text(8226, std::string(c.fsType).substr(0, 128));
        // The block size gets two bytes, which is why 65536 and above are refused in the next test
        // and 32768 is the largest case here.
        g.Int(8355, c.blockSize, 2);
        // The bitmap length gets four bytes, so a length of 2^32 is refused below.
        g.Int(8357, bitmap.size(), 4);
        g.Int(8361, 1, 8);
        g.Int(8369, 31, 8);
        g.Int(8378, c.level, 4);
        if (c.algoWritten) {
            g.Int(8382, 1, 4);
            g.Text(8386, c.algoWritten);
        }
        g.Bytes(8514, guid.data(), 16);
        // The record holds the bitmap's address itself, as wide as a pointer on this build, so
        // these bytes vary with the build and the run.
        g.Int(8538, reinterpret_cast<uintptr_t>(bitmap.data()), sizeof(void*));
        EXPECT_EQ(g.bytes(), index);
    }
    // The used-bytes example: 4,096-byte blocks, 1,000 used.
    std::vector<uint8_t> index(ZEL_IMAGE_INDEX_SIZE);
    // Value-initialized: compression and encryption flags are zero.
    st_session session{};
    ImageIndexSource source;
    source.blockSize = 4096;
    source.usedBlockCount = 1000;
    ASSERT_EQ(0, BuildImageIndex(source, session, index.data()));
    uint64_t usedBytes;
    memcpy(&usedBytes, &index[24], 8);
    EXPECT_EQ(4096000u, usedBytes);
}

TEST(ImageIndex, BlockSizesTheRecordCannotHold) {
    st_session session{};
    std::vector<uint8_t> index(ZEL_IMAGE_INDEX_SIZE);
    // Zero, and sizes too large for the two-byte field, are refused with -1.
    for (uint32_t blockSize : {0u, 65536u, 131072u}) {
        ImageIndexSource source;
        source.blockSize = blockSize;
        EXPECT_EQ(-1, BuildImageIndex(source, session, index.data())) << blockSize;
    }
    ImageIndexSource source;
    source.blockSize = 4096;
    source.bitmapLen = 1ull << 32;
    EXPECT_EQ(-1, BuildImageIndex(source, session, index.data()));
}

TEST(VolumeImage, FullAndIncrementalImagesAndTheStoredIndex) {
    TempDir dir;
    trovtest::Sh("mkdir -p " + Quote(dir / "dest"));
    // The image calls below run with zeroed global job parameters.
    memset(&g_backupvol_param, 0, sizeof g_backupvol_param);
    Volume volume;
    volume.image = dir / "none";
    volume.blockSize = 4096;
    volume.blocks = 256;
    volume.deviceSize = 1 << 20;
    volume.bitmap.assign(32, 0);
    // 0x81 sets bits 0 and 7 of byte 3, which are blocks 24 and 31 of the 256.
    volume.bitmap[3] = 0x81;
    const std::vector<uint8_t> narrowed(32, 0);

    zeltest::Engine session(dir / "dest");
    ASSERT_EQ(0, session.NewPoint());
    // An incremental image needs a parent.
    std::vector<UINT8> disk = zeltest::Guid(1), own = zeltest::Guid(2);
    // No image has been saved in this destination yet, and that is what makes the call return
    // ZEL_RC_NO_PARENT.
    EXPECT_EQ(ZEL_RC_NO_PARENT,
              create_volume_image(session.handle(), session.pointDir().c_str(), 1 << 20, disk.data(), own.data(), 0));
    ASSERT_EQ(0, OpenImage(session, volume, 1, 2, true));
    EXPECT_EQ(0, session.CloseImage());
    ASSERT_EQ(0, session.SavePoint());
    const std::string full = session.ImagePath(1);
    // Dropping the last six characters of the image path gives the base that the .image, .index
    // and .bitmap files share.
    const std::string fullBase = full.substr(0, full.size() - 6);
    EXPECT_NE(std::string::npos, trovtest::ReadFile(fullBase + ".image").find("full=1"));

    ASSERT_EQ(0, session.NewPoint());
    ASSERT_EQ(0, OpenImage(session, volume, 1, 3, false));
    EXPECT_EQ(0, session.CloseImage());
    ASSERT_EQ(0, session.SavePoint());
    const std::string incr = session.ImagePath(1);
    const std::string incrBase = incr.substr(0, incr.size() - 6);
    EXPECT_NE(std::string::npos, trovtest::ReadFile(incrBase + ".image").find("full=0"));
    EXPECT_TRUE(QemuCheck(incr));

    // The engine keeps the record (address zeroed) and the bitmap it named.
    const std::string stored = trovtest::ReadFile(incrBase + ".index");
    // The stored record keeps the full fixed size, and its block-size field reads back as the 4096
    // given to the volume.
    ASSERT_EQ(static_cast<size_t>(ZEL_IMAGE_INDEX_SIZE), stored.size());
    uint16_t blockSize;
    memcpy(&blockSize, stored.data() + ZEL_INDEX_BLOCK_SIZE, 2);
    EXPECT_EQ(4096, blockSize);
    // The address field, sizeof(void*) bytes at ZEL_INDEX_BITMAP, is stored as zeros, while the
    // bitmap itself is saved beside it in the .bitmap file.
    EXPECT_EQ(std::string(sizeof(void*), '\0'), stored.substr(ZEL_INDEX_BITMAP, sizeof(void*)));
    EXPECT_EQ(std::string(volume.bitmap.begin(), volume.bitmap.end()), trovtest::ReadFile(incrBase + ".bitmap"));
}

}  // namespace
