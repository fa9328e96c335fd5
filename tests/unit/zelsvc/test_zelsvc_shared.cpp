// The shared library itself loads the stand-in from beside it (build run
// path $ORIGIN), as a program linked against libzelutil.so would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "standin_fixture.h"
#include "trovtest.h"
#include "zelsvc.h"

TEST(ZelsvcShared, LibraryLoadsTheClientAndCarriesCalls) {
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's dlopen makes the sanitizer runtime the caller, so the
    // library's own run path is not consulted.
    GTEST_SKIP() << "the library's run path cannot be seen through the sanitizer's dlopen";
#endif
    Standin s;
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        s.Prepare();
        CHILD_EXPECT(s.Enable());
        CHILD_EXPECT(_cswrap_mkdir(ZELSVC_AT, "/shared", 0700) == 0);
        return 0;
    }));
    struct stat st;
    ASSERT_EQ(0, stat(s.Remote("/shared").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}
