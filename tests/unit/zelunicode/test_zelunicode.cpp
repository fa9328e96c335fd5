// iconv conversion, the 16-bit string helpers and the image-name CRC-32.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <vector>

#include "trovtest.h"
#include "zellog.h"
#include "zelunicode.h"

namespace test_zelunicode {

using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;

namespace {

// A 16-bit string from code points of the basic plane, terminated.
std::vector<short> U16(std::initializer_list<unsigned> units) {
    // Values above 0x7FFF become negative shorts, for example 0x8000 and 0xFFFF. The signed
    // comparison cases rely on that.
    std::vector<short> s;
    for (unsigned u : units) s.push_back((short)u);
    s.push_back(0);
    return s;
}

// Only for ASCII: each char becomes one unit.
std::vector<short> U16(const char* ascii) {
    std::vector<short> s;
    for (const char* p = ascii; *p; ++p) s.push_back(*p);
    s.push_back(0);
    return s;
}

// Bit-by-bit reference of the same CRC (no table): register starts at
// start, reflected polynomial, no final inversion.
unsigned ReferenceCrc(const std::string& data, unsigned start) {
    unsigned crc = start;
    for (unsigned char c : data) {
        crc ^= c;
        // Each byte is XORed into the low eight bits, followed by eight shift steps.
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
    }
    return crc;
}

// Runs body in a child with the debug log in dir and returns the log text.
std::string LogOf(const TempDir& dir, const std::function<int()>& body) {
    // The old log is removed so the returned text holds only the lines written by this body. The
    // logger runs at level 3 inside the child.
    std::string log = dir / "debug.log";
    unlink(log.c_str());
    EXPECT_EQ(0, RunInChild([&] {
        ZELInitLogger(log.c_str(), 3);
        return body();
    }));
    return ReadFile(log);
}

}  // namespace

TEST(Convert, Utf8ToUtf16LeAndBack) {
    char in[] = "ansi";
    char wide[32] = {0};
    // sizeof in is 5 and includes the NUL, so the terminator is converted too, giving 10 output
    // bytes. lengthOfUTF16 counts the 4 units before the first zero unit.
    ASSERT_EQ(0, convert("UTF-8", "UTF-16LE", in, sizeof in, wide, sizeof wide));
    EXPECT_EQ(0, memcmp(wide, "a\0n\0s\0i\0\0\0", 10));
    EXPECT_EQ(4, lengthOfUTF16(wide, sizeof wide));
    char back[16] = {0};
    // Passing 10 bytes converts the UTF-16 terminator back as well.
    ASSERT_EQ(0, convert("UTF-16LE", "UTF-8", wide, 10, back, sizeof back));
    EXPECT_STREQ("ansi", back);
}

TEST(Convert, NonAsciiToUcs2) {
    const char in[] = "\xc3\xa9\xe4\xb8\xad";  // é, 中
    char out[8] = {0};
    ASSERT_EQ(0, convert("UTF-8", "UCS-2LE", in, 5, out, sizeof out));
    // é (U+00E9) and 中 (U+4E2D) come out as little-endian two-byte units.
    EXPECT_EQ(0, memcmp(out, "\xe9\x00\x2d\x4e", 4));
}

TEST(Convert, OutputIsNeitherTerminatedNorCleared) {
    char out[8];
    memset(out, 'x', sizeof out);
    ASSERT_EQ(0, convert("UTF-8", "UTF-16LE", "ab", 2, out, sizeof out));
    // Only 2 input bytes and no terminator are given, so exactly 4 bytes are written and the rest
    // keeps its 'x' fill.
    EXPECT_EQ(0, memcmp(out, "a\0b\0xxxx", 8));
}

TEST(Convert, MissingOrZeroArgumentsAreRefusedAndLogged) {
    TempDir dir;
    char in[] = "x";
    char out[8];
    std::string log = LogOf(dir, [&] {
        CHILD_EXPECT(convert("UTF-8", "UTF-16LE", in, 0, out, sizeof out) == -1);
        CHILD_EXPECT(convert(nullptr, "UTF-16LE", in, 1, out, sizeof out) == -1);
        CHILD_EXPECT(convert("UTF-8", nullptr, in, 1, out, sizeof out) == -1);
        CHILD_EXPECT(convert("UTF-8", "UTF-16LE", nullptr, 1, out, sizeof out) == -1);
        CHILD_EXPECT(convert("UTF-8", "UTF-16LE", in, 1, nullptr, sizeof out) == -1);
        CHILD_EXPECT(convert("UTF-8", "UTF-16LE", in, 1, out, 0) == -1);
        return 0;
    });
    // Each refused call logs one line listing its arguments. The insize=0 call shows its pointers
    // as 1 and both sizes as numbers. Six refused calls must give exactly six lines.
    EXPECT_NE(std::string::npos,
              log.find("unicode: invalid parameter: fromcode=1, tocode=1, inbuf=1, insize=0, "
                       "outbuf=1, outsize=8."));
    int lines = 0;
    for (size_t p = log.find("invalid parameter"); p != std::string::npos;
         p = log.find("invalid parameter", p + 1))
        ++lines;
    EXPECT_EQ(6, lines);
}

TEST(Convert, InvalidInputKeepsWhatWasConvertedBefore) {
    TempDir dir;
    std::string log = LogOf(dir, [&] {
        char out[16] = {0};
        // The byte 0xFF after "ab" fails the call, but the four bytes already converted for "ab"
        // stay in out. The zeros after them come from the initialiser.
        CHILD_EXPECT(convert("UTF-8", "UTF-16LE", "ab\xff" "cd", 5, out, sizeof out) == -1);
        CHILD_EXPECT(memcmp(out, "a\0b\0\0\0", 6) == 0);
        CHILD_EXPECT(convert("NO-SUCH-CODESET", "UTF-8", "ab", 2, out, sizeof out) == -1);
        // Output too small for the input.
        CHILD_EXPECT(convert("UTF-8", "UTF-16LE", "abc", 3, out, 4) == -1);
        return 0;
    });
    EXPECT_NE(std::string::npos, log.find("unicode: iconv error: Invalid or incomplete multibyte"));
    EXPECT_NE(std::string::npos, log.find("unicode: iconv_open error: Invalid argument"));
    EXPECT_NE(std::string::npos, log.find("unicode: iconv error: Argument list too long"));
}

// Counting stops at the first zero unit. Null counts as 0, and units with the high bit set count
// normally.
TEST(Utf16, Lengths) {
    EXPECT_EQ(5, utf16WcsLen(U16("abcde").data()));
    EXPECT_EQ(0, utf16WcsLen(U16("").data()));
    EXPECT_EQ(0, utf16WcsLen(nullptr));
    EXPECT_EQ(2, utf16WcsLen(U16({0xFFFF, 0x8000}).data()));

    // buf holds the units 'a', 'b', zero, 'c', so 'c' is never counted. Only count bytes are read:
    // 3 bytes hold one whole unit, and 1 byte holds none.
    const char buf[] = "a\0b\0\0\0c\0";
    struct {
        size_t count;
        int expected;
    } cases[] = {{8, 2}, {6, 2}, {5, 2}, {4, 2}, {3, 1}, {2, 1}, {1, 0}, {0, 0}};
    for (auto& c : cases) EXPECT_EQ(c.expected, lengthOfUTF16(buf, c.count)) << c.count;
    EXPECT_EQ(0, lengthOfUTF16(nullptr, 8));
    // A terminator that starts at an odd byte is no unit.
    EXPECT_EQ(2, lengthOfUTF16("\x01\x00\x00\x02\x00\x00", 6));
}

// Units compare as signed shorts, so 0x8000 (negative) sorts before 'A' and 'A' sorts after 0xFFFF
// (-1). Results are -1, 0 or 1, and a prefix sorts first. Null sorts before any string, and two
// nulls are equal.
TEST(Utf16, CompareAsSignedUnits) {
    struct {
        std::vector<short> a, b;
        int expected;
    } cases[] = {
        {U16("abc"), U16("abc"), 0},
        {U16("abc"), U16("abd"), -1},
        {U16("abd"), U16("abc"), 1},
        {U16("ab"), U16("abc"), -1},
        {U16("abc"), U16("ab"), 1},
        {U16(""), U16(""), 0},
        {U16({0x8000}), U16({0x0041}), -1},
        {U16({0x0041}), U16({0xFFFF}), 1},
        {U16("Abc"), U16("abc"), -1},
    };
    for (auto& c : cases) EXPECT_EQ(c.expected, utf16WcsCmp(c.a.data(), c.b.data()));
    EXPECT_EQ(0, utf16WcsCmp(nullptr, nullptr));
    EXPECT_EQ(-1, utf16WcsCmp(nullptr, U16("a").data()));
    EXPECT_EQ(1, utf16WcsCmp(U16("a").data(), nullptr));
}

// Here a prefix gives 2 rather than -1 or 1, whichever side is longer. The two 200-unit strings
// differ only in their last unit, which the long case needs in order to return -1.
TEST(Utf16, CaseInsensitiveCompare) {
    std::vector<unsigned> longText(200, 0x4E2D);  // 中: three UTF-8 bytes each
    std::vector<short> wide;
    for (unsigned u : longText) wide.push_back((short)u);
    wide.push_back(0);
    std::vector<short> wide2 = wide;
    wide2[199] = 0x4E2E;
    struct {
        std::vector<short> a, b;
        int expected;
    } cases[] = {
        {U16("Abc"), U16("aBC"), 0},
        {U16("abc"), U16("abd"), -1},
        {U16("ABD"), U16("abc"), 1},
        {U16("abc"), U16("abcd"), 2},
        {U16("abcd"), U16("abc"), 2},
        {U16({0xE9, 'x'}), U16({0xE8, 'x'}), 1},  // é after è (UTF-8 bytes C3 A9 / C3 A8)
        {U16({'x', 0xE9}), U16({'X', 0xE9}), 0},
        {wide, wide, 0},                         // 600 UTF-8 bytes from 400 bytes of input
        {wide, wide2, -1},
    };
    for (auto& c : cases) EXPECT_EQ(c.expected, utf16WcsCaseCmp(c.a.data(), c.b.data()));
    EXPECT_EQ(0, utf16WcsCaseCmp(nullptr, nullptr));
    EXPECT_EQ(-1, utf16WcsCaseCmp(nullptr, U16("a").data()));
    EXPECT_EQ(1, utf16WcsCaseCmp(U16("a").data(), nullptr));
}

// The lone surrogate cannot be converted, so the result is UTF16_CMP_ERROR rather than an
// ordering, and the iconv failure is logged.
TEST(Utf16, CaseCompareReportsAFailedConversionAsAnError) {
    TempDir dir;
    std::string log = LogOf(dir, [&] {
        // A lone surrogate is no UCS-2 character.
        CHILD_EXPECT(utf16WcsCaseCmp(U16({'a', 0xD800}).data(), U16("ab").data()) ==
                     UTF16_CMP_ERROR);
        return 0;
    });
    EXPECT_NE(std::string::npos, log.find("unicode: iconv error"));
}

TEST(Crc, DocumentedVectors) {
    // The incoming *crc value is overwritten and does not seed the register. The reference test
    // shows the register starts at the byte count, which is 3 here. Empty or null data gives 0,
    // and a null output pointer must simply be ignored.
    unsigned crc = 1;
    generate_crc("abc", 3, &crc);
    EXPECT_EQ(0xC8232689u, crc);
    // The same value in decimal, which is the ten-digit form "%010u" prints.
    EXPECT_EQ(3357746825u, crc);
    EXPECT_NE(0x352441C2u, crc);  // the usual CRC-32 of abc
    crc = 1;
    generate_crc("", 0, &crc);
    EXPECT_EQ(0u, crc);
    crc = 1;
    generate_crc(nullptr, 5, &crc);
    EXPECT_EQ(0u, crc);
    generate_crc("abc", 3, nullptr);
}

TEST(Crc, MatchesABitwiseReferenceOverImageNameGuids) {
    for (int len : {1, 2, 15, 16, 17, 255, 4096}) {
        std::string data;
        for (int i = 0; i < len; ++i) data.push_back((char)(i * 37 + len));
        unsigned crc = 0;
        generate_crc(data.data(), len, &crc);
        // The reference started at len matches generate_crc started from a zero *crc, which
        // confirms the byte-count seed for lengths from 1 to 4096.
        EXPECT_EQ(ReferenceCrc(data, (unsigned)len), crc) << len;
    }
    // The image name of a disk: "%010u" of the CRC of its 16-byte GUID.
    const unsigned char guid[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xb0, 0xb1, 0xc0, 0xc1,
                                    0xd0, 0xd1, 0xe3, 0xe2, 0xe1, 0xe0, 0xe5, 0xe4};
    unsigned crc = 0;
    generate_crc(guid, 16, &crc);
    char name[16];
    snprintf(name, sizeof name, "%010u", crc);
    EXPECT_EQ(ReferenceCrc(std::string((const char*)guid, 16), 16), crc);
    // "%010u" always gives ten digits, because 4294967295, the largest unsigned value, has ten.
    EXPECT_EQ(10u, strlen(name));
}

TEST(Crc, ClassTableAndRunningChecksum) {
    // The table is built on the first ZCKCheckSum call. The two-argument form accumulates into
    // chkSum from 0, so checking "ab" then "c" equals a reference over "abc" started at 0. The
    // three-argument form writes a length-seeded result, the same as generate_crc, and leaves
    // chkSum untouched.
    _Native_NOXA_CRC crc;
    EXPECT_EQ(0, crc.CRCTableInitialized);
    char abc[] = "abc";
    crc.ZCKCheckSum(abc, 2);
    EXPECT_EQ(1, crc.CRCTableInitialized);
    crc.ZCKCheckSum(abc + 2, 1);
    EXPECT_EQ(ReferenceCrc("abc", 0), crc.chkSum);
    EXPECT_EQ(0u, crc.CRCTable[0]);
    EXPECT_EQ(0x77073096u, crc.CRCTable[1]);
    EXPECT_EQ(0x2D02EF8Du, crc.CRCTable[255]);
    unsigned result = 0;
    UINT32 before = crc.chkSum;
    crc.ZCKCheckSum(abc, 3, &result);
    EXPECT_EQ(0xC8232689u, result);
    EXPECT_EQ(before, crc.chkSum);
}

}  // namespace test_zelunicode
