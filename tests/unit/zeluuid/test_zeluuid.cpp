// GUIDs: parsing of the kernel's UUID text, both text forms and their round
// trips, buffer-size checks, and where the failure messages go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <regex>
#include <string>

#include "trovtest.h"
#include "zellog.h"
#include "zeluuid.h"

namespace test_zeluuid {

using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;
using trovtest::WriteFile;

namespace {

using Bytes = std::array<unsigned char, 16>;

// Reads 32 hex digits, two at a time, into 16 bytes. Upper or lower case are both accepted, and
// nothing is validated.
Bytes FromHex(const char* hex) {
    Bytes b{};
    for (int i = 0; i < 16; ++i) sscanf(hex + 2 * i, "%2hhx", &b[i]);
    return b;
}

// Formats g with one of the two text writers into a zeroed 64-byte buffer and expects 0.
std::string Text(int (*fn)(const unsigned char*, char*, int), const Bytes& g) {
    char buf[64] = {0};
    EXPECT_EQ(0, fn(g.data(), buf, sizeof buf));
    return buf;
}

// The kernel text of the examples and what the library makes of it.
constexpr const char* kKernelText = "a0a1a2a3-b0b1-c0c1-d0d1-e0e1e2e3e4e5";
// Compared with kKernelText, the first four groups stay in order. In the last group, the first
// four bytes are reversed and the last two are reversed.
constexpr const char* kPackedHex = "a0a1a2a3b0b1c0c1d0d1e3e2e1e0e5e4";

// Writes the text to "uuid" in dir, parses it with get_uuid_from and packs the fields into 16
// bytes.
Bytes GuidFromKernelText(const std::string& dir, const std::string& text) {
    std::string file = dir + "/uuid";
    WriteFile(file, text);
    struct uuid uu;
    EXPECT_EQ(0, get_uuid_from(file.c_str(), &uu));
    Bytes g{};
    uuid_pack(&uu, g.data());
    return g;
}

}  // namespace

TEST(Guid, KernelTextBecomesTheLibraryByteLayout) {
    TempDir dir;
    Bytes g = GuidFromKernelText(dir.path(), kKernelText);
    EXPECT_EQ(FromHex(kPackedHex), g);
    // strGUID gives back the kernel text from the packed bytes. GUIDToStr prints the bytes in
    // stored order, so the reordered last group shows. ConvertOldUUIDStr maps the kernel text
    // straight to the GUIDToStr form.
    EXPECT_EQ(kKernelText, Text(strGUID, g));
    EXPECT_EQ("a0a1a2a3-b0b1-c0c1-d0d1-e3e2e1e0e5e4", Text(GUIDToStr, g));
    char buf[37];
    ASSERT_EQ(0, ConvertOldUUIDStr(kKernelText, buf, sizeof buf));
    EXPECT_STREQ("a0a1a2a3-b0b1-c0c1-d0d1-e3e2e1e0e5e4", buf);
}

TEST(Guid, HighNodeValuesSurviveOn32BitBuilds) {
    // A last group above 0x7fffffff must not be clamped to a signed long.
    TempDir dir;
    const char* text = "ffffffff-ffff-ffff-ffff-fffffffeffff";
    Bytes g = GuidFromKernelText(dir.path(), text);
    // The fe of the last group ends up at byte 10 after the reordering, and no group is clamped.
    EXPECT_EQ(FromHex("ffffffffffffffffffff" "feffffffffff"), g);
    EXPECT_EQ(text, Text(strGUID, g));
}

TEST(Guid, PackAndUnpackAreInverse) {
    Bytes g = FromHex("00112233445566778899aabbccddeeff");
    struct uuid uu;
    // The first three fields are read big-endian: bytes 00 11 22 33 give time_low 0x00112233.
    // uuid_pack restores the same 16 bytes.
    uuid_unpack(g.data(), &uu);
    EXPECT_EQ(0x00112233u, uu.time_low);
    EXPECT_EQ(0x4455, uu.time_mid);
    EXPECT_EQ(0x6677, uu.time_hi_and_version);
    EXPECT_EQ(0x8899, uu.clock_seq);
    Bytes back{};
    uuid_pack(&uu, back.data());
    EXPECT_EQ(g, back);
}

TEST(Guid, BigEndianReaderReversesTheFirstThreeGroups) {
    Bytes g{};
    // The first three groups are byte-reversed (a0a1a2a3 becomes a3a2a1a0), and the last two keep
    // text order.
    ASSERT_EQ(0, StrToGUIDBigEnd(kKernelText, g.data()));
    EXPECT_EQ(FromHex("a3a2a1a0b1b0c1c0d0d1e0e1e2e3e4e5"), g);
}

TEST(Guid, EachFormReadsBackWithItsOwnReader) {
    for (int round = 0; round < 64; ++round) {
        Bytes g{};
        get_random_bytes(g.data(), 16);
        Bytes form1{};
        Bytes form2{};
        // StrToGUID reads the GUIDToStr text and OldStrToGUID reads the strGUID text. Over 64
        // random GUIDs each pair restores the bytes.
        ASSERT_EQ(0, StrToGUID(Text(GUIDToStr, g).c_str(), form1.data()));
        ASSERT_EQ(0, OldStrToGUID(Text(strGUID, g).c_str(), form2.data()));
        EXPECT_EQ(g, form1);
        EXPECT_EQ(g, form2);
    }
}

TEST(Guid, MixingTheFormsChangesTheGuid) {
    Bytes g = FromHex(kPackedHex);
    Bytes mixed{};
    // The two forms order the last group differently, so reading one form with the other form's
    // reader yields other bytes.
    ASSERT_EQ(0, OldStrToGUID(Text(GUIDToStr, g).c_str(), mixed.data()));
    EXPECT_NE(g, mixed);
}

TEST(Guid, TextsAreLowercaseWithDashesAtTheRightPlaces) {
    // Uppercase input digits still print lowercase. For these bytes GUIDToStr is plain byte order.
    Bytes g = FromHex("ABCDEF0123456789abcdef0123456789");
    std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(Text(GUIDToStr, g), shape));
    EXPECT_TRUE(std::regex_match(Text(strGUID, g), shape));
    EXPECT_EQ("abcdef01-2345-6789-abcd-ef0123456789", Text(GUIDToStr, g));
}

TEST(Guid, BuffersSmallerThan37BytesAreRefusedUntouched) {
    Bytes g = FromHex(kPackedHex);
    struct Case {
        const char* name;
        std::function<int(char*, int)> call;
    } cases[] = {
        {"strGUID", [&](char* b, int n) { return strGUID(g.data(), b, n); }},
        {"GUIDToStr", [&](char* b, int n) { return GUIDToStr(g.data(), b, n); }},
        {"ConvertOldUUIDStr", [&](char* b, int n) { return ConvertOldUUIDStr(kKernelText, b, n); }},
        {"genStrGUID", [&](char* b, int n) { return genStrGUID(b, n); }},
    };
    for (auto& c : cases) {
        char buf[64];
        memset(buf, 'x', sizeof buf);
        // 36 bytes is one short of 36 characters plus the terminator. The refusal writes nothing,
        // as the unchanged 'x' fill shows, and a null buffer is refused too.
        EXPECT_EQ(-1, c.call(buf, 36)) << c.name;
        EXPECT_EQ(std::string(64, 'x'), std::string(buf, 64)) << c.name;
        EXPECT_EQ(-1, c.call(nullptr, 37)) << c.name;
        EXPECT_EQ(0, c.call(buf, 37)) << c.name;
        EXPECT_EQ(36u, strlen(buf)) << c.name;
    }
}

TEST(Guid, NullArguments) {
    char buf[37];
    Bytes g{};
    // genGUID accepts a null output and returns 0. Every other function here refuses null with -1.
    EXPECT_EQ(0, genGUID(nullptr));
    EXPECT_EQ(-1, strGUID(nullptr, buf, sizeof buf));
    EXPECT_EQ(-1, GUIDToStr(nullptr, buf, sizeof buf));
    EXPECT_EQ(-1, StrToGUID(nullptr, g.data()));
    EXPECT_EQ(-1, StrToGUID(kKernelText, nullptr));
    EXPECT_EQ(-1, StrToGUIDBigEnd(nullptr, g.data()));
    EXPECT_EQ(-1, OldStrToGUID(nullptr, g.data()));
    EXPECT_EQ(-1, OldStrToGUID(kKernelText, nullptr));
    EXPECT_EQ(-1, ConvertOldUUIDStr(nullptr, buf, sizeof buf));
}

TEST(Guid, ReaderKeepsBytesOfGroupsThatDidNotMatch) {
    Bytes g;
    g.fill(0x55);
    // StrToGUID returns 0 even on bad text. It writes only the groups parsed before the first
    // mismatch, which here are the first two, and keeps the 0x55 fill elsewhere. The return value
    // therefore cannot show whether the text was malformed.
    EXPECT_EQ(0, StrToGUID("a0a1a2a3-b0b1-zzzz-d0d1-e0e1e2e3e4e5", g.data()));
    EXPECT_EQ(FromHex("a0a1a2a3b0b155555555555555555555"), g);
    g.fill(0x55);
    EXPECT_EQ(0, StrToGUID("not a guid", g.data()));
    EXPECT_EQ(FromHex("55555555555555555555555555555555"), g);
}

TEST(Guid, OldReaderLeavesUnmatchedFieldsZero) {
    Bytes g;
    g.fill(0x55);
    // Unlike StrToGUID, OldStrToGUID zeroes every field it could not parse.
    EXPECT_EQ(0, OldStrToGUID("a0a1a2a3-b0b1-nope", g.data()));
    EXPECT_EQ(FromHex("a0a1a2a3b0b100000000000000000000"), g);
}

TEST(Guid, NewGuidsFromTheKernelAreVersion4AndDistinct) {
    Bytes a{};
    Bytes b{};
    // The regex requires version nibble 4 and a variant digit from 8 to b, and genStrGUID produces
    // the same shape.
    ASSERT_EQ(0, genGUID(a.data()));
    ASSERT_EQ(0, genGUID(b.data()));
    EXPECT_NE(a, b);
    // The form-2 text reproduces the kernel's text: a random (version 4,
    // variant 10xx) UUID.
    std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(Text(strGUID, a), v4)) << Text(strGUID, a);
    char text[37];
    ASSERT_EQ(0, genStrGUID(text, sizeof text));
    EXPECT_TRUE(std::regex_match(std::string(text), v4)) << text;
}

// The cases are: a missing file, too few groups, spaces in place of dashes, a blank inside the
// last group, and non-hex digits in it. stdout is redirected to a file in the child and flushed,
// so an empty file shows every message went only to the log.
TEST(Guid, UnreadableOrMalformedSourcesFailIntoTheDebugLogNotStdout) {
    TempDir dir;
    struct Case {
        const char* content;  // nullptr: no file
        const char* message;
    } cases[] = {
        {nullptr, "Open UUID file failed (No such file or directory)!"},
        {"a0a1a2a3-b0b1", "Wrong UUID format (a0a1a2a3-b0b1)!"},
        {"a0a1a2a3 b0b1 c0c1 d0d1 e0e1e2e3e4e5", "Wrong UUID format ("},
        {"a0a1a2a3-b0b1-c0c1-d0d1-e0e1e2e3e4 5", "the last number should be 12 chars!"},
        {"a0a1a2a3-b0b1-c0c1-d0d1-e0e1e2e3e4zz", "Wrong UUID format ("},
    };
    for (auto& c : cases) {
        std::string source = dir / "uuid";
        unlink(source.c_str());
        if (c.content) WriteFile(source, c.content);
        std::string out = dir / "stdout";
        std::string log = dir / "debug.log";
        unlink(log.c_str());
        EXPECT_EQ(0, RunInChild([&] {
            ZELInitLogger(log.c_str(), 3);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
            struct uuid uu;
            CHILD_EXPECT(get_uuid_from(source.c_str(), &uu) == -1);
            fflush(stdout);
            return 0;
        })) << c.message;
        EXPECT_EQ("", ReadFile(out)) << c.message;
        EXPECT_NE(std::string::npos, ReadFile(log).find(c.message)) << ReadFile(log);
    }
}

// Two 4096-byte fills must differ. For uniform bytes, about 4096 / 256 = 16 zeros are expected,
// and 64 is the limit allowed. A zero length and a null buffer must simply return.
TEST(RandomBytes, FillsTheWholeBuffer) {
    unsigned char a[4096] = {0};
    unsigned char b[4096] = {0};
    get_random_bytes(a, sizeof a);
    get_random_bytes(b, sizeof b);
    EXPECT_NE(0, memcmp(a, b, sizeof a));
    int zeros = 0;
    for (unsigned char c : a) zeros += c == 0;
    EXPECT_LT(zeros, 64);  // about 16 expected
    EXPECT_GE(get_random_fd(), 0);
    get_random_bytes(a, 0);
    get_random_bytes(nullptr, 16);
}

}  // namespace test_zeluuid
