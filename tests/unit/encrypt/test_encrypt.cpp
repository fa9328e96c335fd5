// The encryption facade: round trips through every wrapper, failures, the
// node identity, hashes, algorithm names and hexadecimal texts.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "morwen.h"
#include "trovtest.h"
#include "zelencrypt.h"
#include "zellog.h"

namespace test_encrypt {

using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;

namespace {

std::string EncryptText(const std::string& plain) {
    std::vector<char> out(4096);
    int len = (int)out.size();
    EXPECT_EQ(0, EncryptString(plain.data(), (int)plain.size(), out.data(), &len));
    EXPECT_EQ(strlen(out.data()), (size_t)len);
    return out.data();
}

// Decrypts into a field of size bytes, as the parsers do, prefilled with 'X'.
int DecryptIntoField(const std::string& text, size_t size, std::string* field) {
    std::vector<char> buf(size, 'X');
    int len = (int)size;
    int rc = DecryptString(text.data(), (int)text.size(), buf.data(), &len);
    const void* nul = memchr(buf.data(), '\0', size);
    EXPECT_NE(nullptr, nul) << "field left without terminator";
    *field = nul ? std::string(buf.data()) : std::string();
    return rc;
}

std::string Hex(const unsigned char* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

}  // namespace

TEST(EncryptFacade, StringRoundTrips) {
    EXPECT_EQ(0, RunInChild([] {
        const std::string plains[] = {"p", "P@ss w0rd=\"x\" #1", "Pässwörd-日本語", std::string(127, 'q')};
        for (const std::string& plain : plains) {
            const std::string text = EncryptText(plain);
            CHILD_EXPECT(text.find_first_of(" \t\r\n") == std::string::npos);  // one job-script line
            std::string field;
            CHILD_EXPECT(DecryptIntoField(text, 129, &field) == 0);
            CHILD_EXPECT(field == plain);
        }
        return 0;
    }));
}

TEST(EncryptFacade, DecryptionAlwaysLeavesATerminatedField) {
    EXPECT_EQ(0, RunInChild([] {
        // 127 characters fit a 129-byte field (one byte is kept back for the
        // terminator the caller relies on).
        std::string field;
        CHILD_EXPECT(DecryptIntoField(EncryptText(std::string(127, 'a')), 129, &field) == 0);
        CHILD_EXPECT(field.size() == 127);
        // Too long for the field: a failure, and an empty field.
        CHILD_EXPECT(DecryptIntoField(EncryptText(std::string(128, 'a')), 129, &field) < 0);
        CHILD_EXPECT(field.empty());
        CHILD_EXPECT(DecryptIntoField(EncryptText("abc"), 4, &field) < 0);
        CHILD_EXPECT(DecryptIntoField(EncryptText("abc"), 5, &field) == 0 && field == "abc");
        return 0;
    }));
}

TEST(EncryptFacade, DecryptionFailures) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ZELInitLogger((dir / "log").c_str(), 3);
        const std::string good = EncryptText("secret");
        std::string damaged = good;
        damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';

        // A text encrypted under another passphrase.
        MORWEN_HANDLE other = nullptr;
        CHILD_EXPECT(ZELInitEncryption("another key", 11, MORWEN_ALGO_PASSPHRASE, &other) == 0);
        char foreign[256];
        int flen = sizeof foreign;
        CHILD_EXPECT(ZELEncryptString(other, "secret", 6, foreign, &flen) == 0);
        ZELTermEncryption(other);

        const std::string bad[] = {damaged, foreign, "secret", good.substr(0, good.size() - 1), ""};
        for (const std::string& text : bad) {
            std::string field;
            CHILD_EXPECT(DecryptIntoField(text, 129, &field) < 0);
            CHILD_EXPECT(field.empty());
        }
        return 0;
    }));
    EXPECT_NE(std::string::npos, ReadFile(dir / "log").find("DecryptString: failed to decrypt string (-"));
}

TEST(EncryptFacade, BufferRoundTrip) {
    EXPECT_EQ(0, RunInChild([] {
        const std::string plain("\0\1binary\xff\0", 10);
        std::vector<char> sealed(MORWEN_BUFFER_SIZE(plain.size()));
        int len = (int)sealed.size();
        CHILD_EXPECT(EncryptBuffer(plain.data(), (int)plain.size(), sealed.data(), &len) == 0);
        char out[32];
        int outLen = sizeof out;
        CHILD_EXPECT(DecryptBuffer(sealed.data(), len, out, &outLen) == 0);
        CHILD_EXPECT(std::string(out, outLen) == plain);
        sealed[len - 1] ^= 0x40;
        outLen = sizeof out;
        CHILD_EXPECT(DecryptBuffer(sealed.data(), len, out, &outLen) < 0);
        return 0;
    }));
}

TEST(EncryptFacade, Utf16HandleRoundTrips) {
    EXPECT_EQ(0, RunInChild([] {
        // EncryptString2 / DecryptString2 carry UTF-16LE bytes.
        const char wide[] = {'p', 0, (char)0xe4, 0, 'w', 0, 0, 0};  // "päw" and its terminator
        char text[256];
        int len = sizeof text;
        CHILD_EXPECT(EncryptString2(wide, sizeof wide, text, &len) == 0);
        CHILD_EXPECT(len == (int)strlen(text));
        char back[64];
        len = sizeof back;
        CHILD_EXPECT(DecryptString2(text, (int)strlen(text), back, &len) == 0);
        CHILD_EXPECT(len == (int)sizeof wide && memcmp(back, wide, sizeof wide) == 0);
        CHILD_EXPECT(EncryptString2(wide, sizeof wide, text, nullptr) == -1);
        CHILD_EXPECT(DecryptString2(text, (int)strlen(text), back, nullptr) == -1);

        // UTF-8 texts through the UTF-16 form; the CJK texts need more UTF-8
        // bytes than they have UTF-16 bytes.
        const std::string plains[] = {"password", "Pässwörd", "日本語のパスワード", "Ünïcødé ✓ テスト",
                                      std::string(400, 'x'), [] {
                                          std::string s;
                                          for (int i = 0; i < 150; ++i) s += "語";
                                          return s;
                                      }()};
        for (const std::string& plain : plains) {
            std::string enc = "unchanged";
            CHILD_EXPECT(QZEncryptStr(enc, plain) == 0);
            CHILD_EXPECT(enc != "unchanged" && enc.find_first_of(" \r\n") == std::string::npos);
            std::string dec = "unchanged";
            CHILD_EXPECT(QZDecryptStr(dec, enc) == 0);
            CHILD_EXPECT(dec == plain);
        }
        std::string out = "kept";
        CHILD_EXPECT(QZEncryptStr(out, "") == -1 && out == "kept");
        CHILD_EXPECT(QZDecryptStr(out, "") == -1 && out == "kept");
        CHILD_EXPECT(QZDecryptStr(out, "MW1:garbage=") != 0 && out == "kept");
        // Invalid UTF-8 cannot be converted.
        CHILD_EXPECT(QZEncryptStr(out, "bad \xff byte") != 0 && out == "kept");
        return 0;
    }));
}

TEST(EncryptFacade, GenerateNodeUUID) {
    const struct {
        const char* node;
        const char* uuid;
    } cases[] = {
        {"abc", "90015098-3cd2-4fb0-d696-3f7d28e17f72"},
        {"host1[0a1b]", "37e2b9db-f692-b38f-428a-e77fdf3c9d5a"},
        {"", "d41d8cd9-8f00-b204-e980-0998ecf8427e"},
    };
    for (const auto& c : cases) {
        char buf[37];
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(0, GenerateNodeUUID(c.node, buf, sizeof buf));
        EXPECT_STREQ(c.uuid, buf);
    }
    char small[36];
    EXPECT_EQ(-1, GenerateNodeUUID("abc", small, sizeof small));
    EXPECT_EQ(-1, GenerateNodeUUID(nullptr, small, 37));
    EXPECT_EQ(-1, GenerateNodeUUID("abc", nullptr, 37));
}

TEST(EncryptFacade, HashOfUtf16Text) {
    const struct {
        const char* text;
        const char* md5;  // of the UTF-16LE text with its terminator
    } cases[] = {
        {"abc", "0325b2bc5bc6ecfbac751818498ece3f"},
        {"é", "f4b259b7e1866cfb6af2377bd86ae213"},
    };
    for (const auto& c : cases) {
        unsigned char out[20] = {};
        int len = sizeof out;
        EXPECT_EQ(0, QMPKIGenerateHashUtf16(2, c.text, out, &len));
        EXPECT_EQ(16, len);
        EXPECT_EQ(c.md5, Hex(out, 16));
    }
    unsigned char out[16];
    int len = 15;
    EXPECT_EQ(-6, QMPKIGenerateHashUtf16(2, "abc", out, &len));
    len = 16;
    EXPECT_EQ(-6, QMPKIGenerateHashUtf16(2, "", out, &len));
    EXPECT_EQ(-6, QMPKIGenerateHashUtf16(2, "abc", nullptr, &len));
    EXPECT_EQ(-6, QMPKIGenerateHashUtf16(2, "abc", out, nullptr));
    EXPECT_NE(0, QMPKIGenerateHashUtf16(7, "abc", out, &len));   // unknown hash type
    EXPECT_EQ(-1, QMPKIGenerateHashUtf16(2, "\xff", out, &len));  // not UTF-8
}

TEST(EncryptFacade, AlgorithmTypesAndNames) {
    const struct {
        const char* name;
        int type;
    } types[] = {{"AES-128", 0x10001}, {"aes128", 0x10001}, {"aes-192", 0x10002}, {"AES192", 0x10002},
                 {"Aes-256", 0x10003}, {"AES256", 0x10003}, {"AES_256", 0},      {"AES-512", 0},
                 {"", 0},              {nullptr, 0}};
    for (const auto& t : types) EXPECT_EQ(t.type, QMPKIGetEncType(t.name)) << (t.name ? t.name : "null");

    const struct {
        int type;
        int size;
        int rc;
        const char* name;
    } names[] = {
        {0x10001, 7, 0, "AES128"}, {0x10002, 16, 0, "AES192"}, {0x10003, 7, 0, "AES256"},
        {0x20003, 7, 0, "AES256"},  // the low byte counts
        {0x10003, 6, -1, ""},       // no room for the terminator
        {0x10004, 16, -1, ""},      {0, 0, 0, ""},  // type 0 writes nothing
    };
    for (const auto& n : names) {
        char buf[16] = {};
        EXPECT_EQ(n.rc, QMPKIGetEncAlgoName(n.type, buf, n.size)) << n.type;
        EXPECT_STREQ(n.name, buf) << n.type;
    }
    EXPECT_EQ(-1, QMPKIGetEncAlgoName(0x10001, nullptr, 16));
}

TEST(EncryptFacade, HexadecimalTexts) {
    const unsigned char two[] = {0x0a, 0xff};
    char text[5];
    EXPECT_EQ(-1, BinaryToHexString(two, 2, text, 4));
    EXPECT_EQ(0, BinaryToHexString(two, 2, text, 5));
    EXPECT_STREQ("0aff", text);
    EXPECT_EQ(-1, BinaryToHexString(nullptr, 2, text, 5));
    EXPECT_EQ(-1, BinaryToHexString(two, 0, text, 5));
    EXPECT_EQ(-1, BinaryToHexString(two, 2, nullptr, 5));

    const struct {
        const char* text;
        int size;
        int rc;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"0aff", 2, 0, {0x0a, 0xff}},
        {"0AFF", 2, 0, {0x0a, 0xff}},
        {"abc", 2, 0, {0xab, 0x0c}},  // a last single digit is a byte of its own
        {"abc", 1, -1, {}},
        {"zz1g", 2, 0, {0x00, 0x01}},  // unreadable pairs give what strtol reads
        {"", 0, 0, {}},
    };
    for (const auto& c : cases) {
        unsigned char out[4] = {0xee, 0xee, 0xee, 0xee};
        EXPECT_EQ(c.rc, HexStringToBinary(c.text, out, c.size)) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(c.bytes, std::vector<unsigned char>(out, out + c.bytes.size())) << c.text;
        }
    }
    unsigned char out[2];
    EXPECT_EQ(-1, HexStringToBinary(nullptr, out, 2));
    EXPECT_EQ(-1, HexStringToBinary("00", nullptr, 2));
}

TEST(EncryptFacade, Passphrases) {
    char pass[32];
    memset(pass, 0x5a, sizeof pass);
    EXPECT_EQ(-1, initPhase0(pass, 15));
    EXPECT_EQ(0, initPhase0(pass, 16));
    EXPECT_EQ(0x5a, pass[16]);  // exactly 16 bytes, no terminator
    EXPECT_EQ(16u, strnlen(pass, 16));  // no zero byte inside

    // Unmasking is an exclusive-or with one mask: code XOR mask XOR mask.
    unsigned char zeros[26] = {};
    unsigned char code[26];
    for (int i = 0; i < 26; ++i) code[i] = (unsigned char)(i * 37 + 1);
    char mask[26], unmasked[26];
    EXPECT_EQ(0, initPhase0Ex(zeros, 26, mask, 26));
    EXPECT_EQ(0, initPhase0Ex(code, 26, unmasked, 26));
    for (int i = 0; i < 26; ++i) EXPECT_EQ(code[i], (unsigned char)(mask[i] ^ unmasked[i]));
    EXPECT_EQ(-1, initPhase0Ex(code, 26, unmasked, 25));
    unsigned char big[49] = {};
    char out[64];
    EXPECT_EQ(-1, initPhase0Ex(big, 49, out, 64));
}

TEST(EncryptFacade, PasswordToolMakesTextsTheLibraryDecrypts) {
    const std::string tool = trovtest::BuildDir() + "/bin/trovencpasswd";
    TempDir dir;
    trovtest::WriteFile(dir / "pw", "Pässwörd with blanks\n");
    const std::string text = trovtest::ShOutput("'" + tool + "' < '" + (dir / "pw") + "'");
    ASSERT_FALSE(text.empty());
    ASSERT_EQ('\n', text.back());
    const std::string line = text.substr(0, text.size() - 1);
    EXPECT_EQ(std::string::npos, line.find_first_of(" \r\n"));
    EXPECT_EQ(0, RunInChild([&] {
        std::string field;
        CHILD_EXPECT(DecryptIntoField(line, 129, &field) == 0);
        CHILD_EXPECT(field == "Pässwörd with blanks");
        return 0;
    }));

    // Refusals: nothing on standard output, a message and status 1.
    const struct {
        const char* name;
        std::string input;
    } bad[] = {{"empty", ""}, {"two lines", "a\nb\n"}, {"too long", std::string(128, 'p') + "\n"}};
    for (const auto& b : bad) {
        trovtest::WriteFile(dir / "pw", b.input);
        EXPECT_EQ(1, trovtest::Sh("'" + tool + "' < '" + (dir / "pw") + "' > '" + (dir / "out") + "' 2>/dev/null"))
            << b.name;
        EXPECT_EQ("", ReadFile(dir / "out")) << b.name;
    }
    EXPECT_EQ(1, trovtest::Sh("'" + tool + "' extra </dev/null >/dev/null 2>&1"));
}

}  // namespace test_encrypt
