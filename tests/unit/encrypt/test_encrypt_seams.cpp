// The encryption facade's handle management and its handling of what the
// crypto library answers. The handle calls are interposed here: each one
// counts its calls, can be told to fail or misbehave, and otherwise passes
// the call on to the real library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "morwen.h"
#include "trovtest.h"
#include "zelencrypt.h"
#include "zellog.h"

using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;

namespace {

struct Seam {
    std::atomic<int> calls{0};
    std::atomic<int> failures{0};  // the next calls that fail with `result`
    int result = MORWEN_E_CRYPTO;
};

Seam zelInit, qmpkiInit, zelTerm, qmpkiTerm;
MORWEN_HANDLE lastZelHandle, lastQmpkiHandle, zelTermHandle, qmpkiTermHandle;
// Where the term calls report ("Z", "Q") when set.
int reportFd = -1;
// 0: the real library; 1: fill all it is offered, without terminator; 2:
// answer a positive result.
int decryptMode = 0;

template <typename F>
F Real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool Fails(Seam& s) {
    ++s.calls;
    if (s.failures > 0) {
        --s.failures;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

int ZELInitEncryption(const void* p, int len, int algo, MORWEN_HANDLE* h) {
    if (Fails(zelInit)) return zelInit.result;
    int rc = Real<int (*)(const void*, int, int, MORWEN_HANDLE*)>("ZELInitEncryption")(p, len, algo, h);
    lastZelHandle = *h;
    return rc;
}

int QMPKIInitEncryption(const void* p, int len, int algo, MORWEN_HANDLE* h) {
    if (Fails(qmpkiInit)) return qmpkiInit.result;
    int rc = Real<int (*)(const void*, int, int, MORWEN_HANDLE*)>("QMPKIInitEncryption")(p, len, algo, h);
    lastQmpkiHandle = *h;
    return rc;
}

int ZELTermEncryption(MORWEN_HANDLE h) {
    ++zelTerm.calls;
    zelTermHandle = h;
    if (reportFd >= 0 && write(reportFd, "Z", 1) != 1) abort();
    return Real<int (*)(MORWEN_HANDLE)>("ZELTermEncryption")(h);
}

int QMPKITermEncryption(MORWEN_HANDLE h) {
    ++qmpkiTerm.calls;
    qmpkiTermHandle = h;
    if (reportFd >= 0 && write(reportFd, "Q", 1) != 1) abort();
    return Real<int (*)(MORWEN_HANDLE)>("QMPKITermEncryption")(h);
}

int ZELDecryptString(MORWEN_HANDLE h, const char* in, int inLen, char* out, int* outLen) {
    if (decryptMode == 1) {
        memset(out, 'A', *outLen);
        return 0;
    }
    if (decryptMode == 2) return 1;
    return Real<int (*)(MORWEN_HANDLE, const char*, int, char*, int*)>("ZELDecryptString")(h, in, inLen, out, outLen);
}

}  // extern "C"

namespace {

std::string Encrypt(const std::string& plain) {
    char out[512];
    int len = sizeof out;
    if (EncryptString(plain.data(), (int)plain.size(), out, &len) != 0) return "";
    return out;
}

int Decrypt(const std::string& text, std::string* plain, size_t size = 129) {
    std::vector<char> field(size, 'X');
    int len = (int)size;
    int rc = DecryptString(text.data(), (int)text.size(), field.data(), &len);
    if (!memchr(field.data(), '\0', size)) return 1000;  // unterminated
    *plain = field.data();
    return rc;
}

}  // namespace

TEST(EncryptHandles, FailedFirstInitialisationIsRetried) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ZELInitLogger((dir / "log").c_str(), 3);
        const std::string text = [] {
            // Made under a handle of this process that is ended again.
            std::string t = Encrypt("secret");
            exitEncLib();
            return t;
        }();
        CHILD_EXPECT(!text.empty());
        zelInit.calls = 0;
        zelInit.failures = 1;
        std::string plain;
        CHILD_EXPECT(Decrypt(text, &plain) == -1);
        CHILD_EXPECT(plain.empty());
        CHILD_EXPECT(zelInit.calls == 1);
        CHILD_EXPECT(Decrypt(text, &plain) == 0);  // tries again, and succeeds
        CHILD_EXPECT(plain == "secret");
        CHILD_EXPECT(zelInit.calls == 2);
        CHILD_EXPECT(Decrypt(text, &plain) == 0);
        CHILD_EXPECT(zelInit.calls == 2);  // the handle stays

        // The same for the second handle.
        qmpkiInit.failures = 1;
        std::string enc;
        CHILD_EXPECT(QZEncryptStr(enc, "wide") != 0);
        CHILD_EXPECT(QZEncryptStr(enc, "wide") == 0);
        CHILD_EXPECT(qmpkiInit.calls == 2);
        return 0;
    }));
    const std::string log = ReadFile(dir / "log");
    EXPECT_NE(std::string::npos, log.find("initEncLib: Failed to initialize encryption (-7)."));
    EXPECT_NE(std::string::npos, log.find("DecryptString: morwen lib init failed."));
    EXPECT_NE(std::string::npos, log.find("initEncLibEx: Failed to initialize encryption (-7)."));
    EXPECT_NE(std::string::npos, log.find("EncryptString2: morwen lib init failed."));
}

TEST(EncryptHandles, PositiveInitialisationResultIsAFailure) {
    EXPECT_EQ(0, RunInChild([] {
        zelInit.failures = 1;
        zelInit.result = 1;
        qmpkiInit.failures = 1;
        qmpkiInit.result = 2;
        char out[256];
        int len = sizeof out;
        CHILD_EXPECT(EncryptString("x", 1, out, &len) == -1);
        const char wide[] = {'x', 0, 0, 0};
        len = sizeof out;
        CHILD_EXPECT(EncryptString2(wide, 4, out, &len) == -1);
        len = sizeof out;
        CHILD_EXPECT(EncryptString("x", 1, out, &len) == 0);  // a real handle now
        return 0;
    }));
}

TEST(EncryptHandles, ExitEndsEachHandleWithItsOwnTermCall) {
    EXPECT_EQ(0, RunInChild([] {
        std::string enc;
        CHILD_EXPECT(!Encrypt("a").empty());
        CHILD_EXPECT(QZEncryptStr(enc, "b") == 0);
        MORWEN_HANDLE first = lastZelHandle, second = lastQmpkiHandle;
        exitEncLib();
        CHILD_EXPECT(zelTerm.calls == 1 && zelTermHandle == first);
        CHILD_EXPECT(qmpkiTerm.calls == 1 && qmpkiTermHandle == second);
        exitEncLib();  // nothing left to end
        CHILD_EXPECT(zelTerm.calls == 1 && qmpkiTerm.calls == 1);

        // Only the second handle: it is ended all the same.
        CHILD_EXPECT(QZEncryptStr(enc, "c") == 0);
        second = lastQmpkiHandle;
        exitEncLib();
        CHILD_EXPECT(zelTerm.calls == 1);
        CHILD_EXPECT(qmpkiTerm.calls == 2 && qmpkiTermHandle == second);

        // The ended handles are gone from the library; new ones are made on
        // the next use.
        char out[256];
        int len = sizeof out;
        CHILD_EXPECT(ZELEncryptString(first, "x", 1, out, &len) == MORWEN_E_HANDLE);
        CHILD_EXPECT(!Encrypt("again").empty());
        CHILD_EXPECT(zelInit.calls == 2);
        return 0;
    }));
}

TEST(EncryptHandles, HandlesAreEndedWhenTheProcessEnds) {
    // exit() runs the library's destructor; the term calls report through a
    // pipe.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    EXPECT_EQ(0, RunInChild([&] {
        close(fds[0]);
        std::string enc;
        CHILD_EXPECT(!Encrypt("a").empty());
        CHILD_EXPECT(QZEncryptStr(enc, "b") == 0);
        reportFd = fds[1];
        exit(0);
        return 1;
    }));
    close(fds[1]);
    char buf[8] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    EXPECT_EQ(2, n);
    EXPECT_STREQ("ZQ", buf);
}

TEST(EncryptHandles, ConcurrentFirstUseCreatesOneHandle) {
    EXPECT_EQ(0, RunInChild([] {
        const std::string text = Encrypt("shared");
        exitEncLib();
        zelInit.calls = 0;
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                std::string plain;
                if (Decrypt(text, &plain) == 0 && plain == "shared") ++ok;
            });
        }
        for (auto& t : threads) t.join();
        CHILD_EXPECT(ok == 8);
        CHILD_EXPECT(zelInit.calls == 1);
        return 0;
    }));
}

TEST(EncryptHandles, DecryptedFieldIsTerminatedWhateverTheLibraryWrites) {
    TempDir dir;
    EXPECT_EQ(0, RunInChild([&] {
        ZELInitLogger((dir / "log").c_str(), 3);
        const std::string text = Encrypt("secret");
        // A library that fills everything it is offered: the field is still
        // a text within its size.
        decryptMode = 1;
        std::string plain;
        CHILD_EXPECT(Decrypt(text, &plain, 129) == 0);
        CHILD_EXPECT(plain == std::string(128, 'A'));
        // A positive answer is a failure, reported as a negative one.
        decryptMode = 2;
        CHILD_EXPECT(Decrypt(text, &plain, 129) == -1);
        CHILD_EXPECT(plain.empty());
        return 0;
    }));
    EXPECT_NE(std::string::npos, ReadFile(dir / "log").find("DecryptString: failed to decrypt string (-1)."));
}
