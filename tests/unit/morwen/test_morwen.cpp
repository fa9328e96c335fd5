// The crypto library stand-in libmorwen, through its interface only.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "morwen.h"

namespace test_morwen {

namespace {

// A handle that is ended with its own term call.
class Handle {
public:
    Handle(bool utf16, const std::string& passphrase) : utf16_(utf16) {
        rc_ = utf16 ? QMPKIInitEncryption(passphrase.data(), (int)passphrase.size(), MORWEN_ALGO_UTF16, &h_)
                    : ZELInitEncryption(passphrase.data(), (int)passphrase.size(), MORWEN_ALGO_PASSPHRASE, &h_);
    }
    ~Handle() {
        if (rc_ == MORWEN_OK) utf16_ ? QMPKITermEncryption(h_) : ZELTermEncryption(h_);
    }
    MORWEN_HANDLE get() const { return h_; }
    int rc() const { return rc_; }

private:
    bool utf16_;
    MORWEN_HANDLE h_ = nullptr;
    int rc_;
};

std::string Encrypt(const Handle& h, const std::string& plain) {
    std::vector<char> out(MORWEN_TEXT_SIZE(plain.size()));
    int len = (int)out.size();
    EXPECT_EQ(MORWEN_OK, ZELEncryptString(h.get(), plain.data(), (int)plain.size(), out.data(), &len));
    EXPECT_EQ(strlen(out.data()), (size_t)len);
    return std::string(out.data(), len);
}

// Decrypts into a buffer of size bytes; returns the result and the output.
int Decrypt(const Handle& h, const std::string& text, int size, std::string* plain, int* outLen = nullptr) {
    std::vector<char> out(size > 0 ? size : 1, 'X');
    int len = size;
    int rc = ZELDecryptString(h.get(), text.data(), (int)text.size(), out.data(), &len);
    if (size > 0) {
        // Always terminated within the buffer.
        EXPECT_NE(nullptr, memchr(out.data(), '\0', size)) << "unterminated output";
    }
    if (rc == MORWEN_OK) *plain = std::string(out.data(), len);
    else *plain = size > 0 ? std::string(out.data()) : "";
    if (outLen) *outLen = len;
    return rc;
}

bool IsOnePrintableLine(const std::string& text) {
    if (text.rfind("MW1:", 0) != 0) return false;
    for (char c : text.substr(4)) {
        if (!isalnum((unsigned char)c) && c != '+' && c != '/' && c != '=') return false;
    }
    return true;
}

const std::string kPass = "correct horse battery";

}  // namespace

TEST(Morwen, HandleCreationRefusesBadArguments) {
    MORWEN_HANDLE h = nullptr;
    EXPECT_EQ(MORWEN_E_ALGO, ZELInitEncryption("pw", 2, 9, &h));
    EXPECT_EQ(MORWEN_E_ALGO, QMPKIInitEncryption("p\0w\0", 4, MORWEN_ALGO_PASSPHRASE, &h));
    EXPECT_EQ(MORWEN_E_PARAM, ZELInitEncryption("pw", 0, MORWEN_ALGO_PASSPHRASE, &h));
    EXPECT_EQ(MORWEN_E_PARAM, ZELInitEncryption(nullptr, 2, MORWEN_ALGO_PASSPHRASE, &h));
    EXPECT_EQ(MORWEN_E_PARAM, ZELInitEncryption("pw", 2, MORWEN_ALGO_PASSPHRASE, nullptr));
    EXPECT_EQ(MORWEN_E_PARAM, QMPKIInitEncryption("p\0w", 3, MORWEN_ALGO_UTF16, &h));  // odd UTF-16
    EXPECT_EQ(nullptr, h);
}

TEST(Morwen, TermEndsOnlyLiveHandlesOfItsKind) {
    MORWEN_HANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(MORWEN_OK, ZELInitEncryption("pw", 2, MORWEN_ALGO_PASSPHRASE, &a));
    ASSERT_EQ(MORWEN_OK, QMPKIInitEncryption("p\0w\0", 4, MORWEN_ALGO_UTF16, &b));
    EXPECT_EQ(MORWEN_E_HANDLE, ZELTermEncryption(b));  // wrong kind: still alive
    EXPECT_EQ(MORWEN_E_HANDLE, QMPKITermEncryption(a));
    char out[256];
    int len = sizeof out;
    EXPECT_EQ(MORWEN_E_HANDLE, ZELEncryptString(b, "x", 1, out, &len));
    len = sizeof out;
    EXPECT_EQ(MORWEN_E_HANDLE, QMPKIEncryptStringEx(a, "x\0", 2, out, &len));
    EXPECT_EQ(MORWEN_OK, ZELTermEncryption(a));
    EXPECT_EQ(MORWEN_OK, QMPKITermEncryption(b));
    EXPECT_EQ(MORWEN_E_HANDLE, ZELTermEncryption(a));  // already ended
    len = sizeof out;
    EXPECT_EQ(MORWEN_E_HANDLE, ZELEncryptString(a, "x", 1, out, &len));
    EXPECT_EQ(MORWEN_E_HANDLE, ZELTermEncryption(nullptr));
}

TEST(Morwen, StringRoundTrips) {
    Handle h(false, kPass);
    ASSERT_EQ(MORWEN_OK, h.rc());
    const std::string plains[] = {"", "a", "P@ss w0rd=\"quoted\"", "Pässwörd 日本", std::string("nul\0inside", 10),
                                  std::string(1000, 'z')};
    for (const std::string& plain : plains) {
        const std::string text = Encrypt(h, plain);
        EXPECT_TRUE(IsOnePrintableLine(text)) << text;
        EXPECT_EQ((size_t)MORWEN_TEXT_SIZE(plain.size()) - 1, text.size());
        std::string back;
        EXPECT_EQ(MORWEN_OK, Decrypt(h, text, (int)plain.size() + 1, &back));
        EXPECT_EQ(plain, back);
    }
    // A fresh nonce each time.
    EXPECT_NE(Encrypt(h, "same"), Encrypt(h, "same"));
}

TEST(Morwen, TextsDecryptWithAnyHandleOfTheSamePassphraseOnly) {
    Handle first(false, kPass);
    Handle again(false, kPass);
    Handle other(false, kPass + "!");
    const std::string text = Encrypt(first, "secret");
    std::string back;
    EXPECT_EQ(MORWEN_OK, Decrypt(again, text, 64, &back));
    EXPECT_EQ("secret", back);
    EXPECT_EQ(MORWEN_E_AUTH, Decrypt(other, text, 64, &back));
    EXPECT_EQ("", back);

    // The UTF-16 kind derives another key from the same bytes.
    Handle wide(true, kPass + "!");  // even length
    Handle narrow(false, kPass + "!");
    const std::string t2 = Encrypt(narrow, "secret");
    char out[64];
    int len = sizeof out;
    EXPECT_EQ(MORWEN_E_AUTH, QMPKIDecryptStringEx(wide.get(), t2.data(), (int)t2.size(), out, &len));
}

TEST(Morwen, DamagedTextsFail) {
    Handle h(false, kPass);
    const std::string text = Encrypt(h, "secret password");
    auto flip = [&](size_t pos) {
        std::string t = text;
        t[pos] = t[pos] == 'A' ? 'B' : 'A';
        return t;
    };
    const struct {
        const char* name;
        std::string text;
        int rc;
    } cases[] = {
        {"flipped in the nonce", flip(6), MORWEN_E_AUTH},
        {"flipped in the cipher text", flip(text.size() / 2), MORWEN_E_AUTH},
        {"flipped in the tag", flip(text.size() - 6), MORWEN_E_AUTH},
        {"cut short by four", text.substr(0, text.size() - 4), MORWEN_E_AUTH},
        {"cut short by one", text.substr(0, text.size() - 1), MORWEN_E_FORMAT},
        {"without prefix", text.substr(4), MORWEN_E_FORMAT},
        {"other prefix", "MW2:" + text.substr(4), MORWEN_E_FORMAT},
        {"with a line break", text + "\n", MORWEN_E_FORMAT},
        {"not base64", "MW1:@@@@", MORWEN_E_FORMAT},
        {"too short to hold a tag", "MW1:AAAA", MORWEN_E_FORMAT},
        {"empty", "", MORWEN_E_FORMAT},
        {"plain text", "secret password", MORWEN_E_FORMAT},
    };
    for (const auto& c : cases) {
        std::string back = "unset";
        EXPECT_EQ(c.rc, Decrypt(h, c.text, 128, &back)) << c.name;
        EXPECT_EQ("", back) << c.name;
    }
}

TEST(Morwen, TooSmallBuffersFailAndTellTheSize) {
    Handle h(false, kPass);
    const std::string text = Encrypt(h, "12345");
    std::string back;
    int len = 0;
    EXPECT_EQ(MORWEN_E_SMALL, Decrypt(h, text, 5, &back, &len));  // no room for the terminator
    EXPECT_EQ(6, len);
    EXPECT_EQ("", back);
    EXPECT_EQ(MORWEN_OK, Decrypt(h, text, 6, &back, &len));
    EXPECT_EQ("12345", back);
    EXPECT_EQ(5, len);

    char out[8];
    len = sizeof out;
    EXPECT_EQ(MORWEN_E_SMALL, ZELEncryptString(h.get(), "12345", 5, out, &len));
    EXPECT_EQ(MORWEN_TEXT_SIZE(5), len);
    EXPECT_EQ('\0', out[0]);
    len = 0;
    EXPECT_EQ(MORWEN_E_PARAM, ZELEncryptString(h.get(), nullptr, 3, out, &len));
}

TEST(Morwen, Utf16Strings) {
    const char pass[] = "p\0a\0s\0s\0";
    Handle h(true, std::string(pass, 8));
    ASSERT_EQ(MORWEN_OK, h.rc());
    const char wide[] = "h\0i\0\0\0";  // "hi" with its terminator
    char text[128];
    int len = sizeof text;
    ASSERT_EQ(MORWEN_OK, QMPKIEncryptStringEx(h.get(), wide, 6, text, &len));
    EXPECT_TRUE(IsOnePrintableLine(text));
    char back[16];
    memset(back, 'X', sizeof back);
    len = sizeof back;
    ASSERT_EQ(MORWEN_OK, QMPKIDecryptStringEx(h.get(), text, (int)strlen(text), back, &len));
    EXPECT_EQ(6, len);
    EXPECT_EQ(0, memcmp(wide, back, 6));
    EXPECT_EQ('\0', back[6]);
}

TEST(Morwen, Buffers) {
    Handle h(false, kPass);
    const std::string plain("\0\1\2binary\xff", 10);
    std::vector<char> sealed(MORWEN_BUFFER_SIZE(plain.size()));
    int len = (int)sealed.size();
    ASSERT_EQ(MORWEN_OK, ZELEncryptBuffer(h.get(), plain.data(), (int)plain.size(), sealed.data(), &len));
    EXPECT_EQ(MORWEN_BUFFER_SIZE(10), len);

    char out[10];
    int outLen = sizeof out;
    ASSERT_EQ(MORWEN_OK, ZELDecryptBuffer(h.get(), sealed.data(), len, out, &outLen));
    EXPECT_EQ(plain, std::string(out, outLen));

    outLen = 9;
    EXPECT_EQ(MORWEN_E_SMALL, ZELDecryptBuffer(h.get(), sealed.data(), len, out, &outLen));
    EXPECT_EQ(10, outLen);

    sealed[20] ^= 1;
    outLen = sizeof out;
    EXPECT_EQ(MORWEN_E_AUTH, ZELDecryptBuffer(h.get(), sealed.data(), len, out, &outLen));

    // An encrypted string is not an encrypted buffer.
    const std::string text = Encrypt(h, "x");
    outLen = sizeof out;
    EXPECT_EQ(MORWEN_E_FORMAT, ZELDecryptBuffer(h.get(), text.data(), (int)text.size(), out, &outLen));
}

TEST(Morwen, Md5AndAlgorithmNames) {
    const struct {
        const char* data;
        unsigned char digest[16];
    } cases[] = {
        {"", {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e}},
        {"abc", {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72}},
    };
    for (const auto& c : cases) {
        unsigned char out[32] = {};
        int len = sizeof out;
        ASSERT_EQ(MORWEN_OK, QMPKIGenerateHash(MORWEN_HASH_MD5, c.data, (int)strlen(c.data), out, &len));
        EXPECT_EQ(16, len);
        EXPECT_EQ(0, memcmp(c.digest, out, 16)) << c.data;
    }
    unsigned char out[16];
    int len = 15;
    EXPECT_EQ(MORWEN_E_SMALL, QMPKIGenerateHash(MORWEN_HASH_MD5, "abc", 3, out, &len));
    EXPECT_EQ(16, len);
    len = 16;
    EXPECT_EQ(MORWEN_E_ALGO, QMPKIGenerateHash(1, "abc", 3, out, &len));

    EXPECT_EQ(MORWEN_ENC_AES256, ZELGetDefaultEncryptAlgo());
    EXPECT_STREQ("AES128", ZELGetEncryptAlgoName(MORWEN_ENC_AES128));
    EXPECT_STREQ("AES192", ZELGetEncryptAlgoName(MORWEN_ENC_AES192));
    EXPECT_STREQ("AES256", ZELGetEncryptAlgoName(MORWEN_ENC_AES256));
    EXPECT_EQ(nullptr, ZELGetEncryptAlgoName(0));
}

}  // namespace test_morwen
