// Directory getters, their defaults and environment cases (each in a process
// of its own: the getters cache), path_join and local mkpath.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "trovtest.h"
#include "zeldirs.h"
#include "zellog.h"

namespace test_zeldirs {

using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;

namespace {

const char* kDirVariables[] = {"TARGET_WORK_DIR", "TARGET_BOOTSTRAP_DIR", "ZEL_ROOT_PATH",
                               "DUDEVOR_HOME",    "TROV_CLN_HOME",        "SYN_DB_TOOL_DIR",
                               "TROV_LANG"};

void ClearEnv() {
    for (const char* v : kDirVariables) unsetenv(v);
}

// nullptr: unset the variable.
void SetEnv(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

std::string Str(const char* s) { return s ? s : "(null)"; }

bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(PathJoin, Table) {
    struct {
        const char* base;
        const char* sub;
        size_t len;
        const char* expected;  // nullptr: refused
    } cases[] = {
        {"/a", "b", 64, "/a/b"},
        {"/a/", "b", 64, "/a/b"},
        {"/a", nullptr, 64, "/a/"},
        {"/a", "/b", 64, "/a//b"},
        {"/tmp//", "linux-trov-client", 64, "/tmp//linux-trov-client"},
        {"", "b", 64, nullptr},
        {nullptr, "b", 64, nullptr},
        {"/a", "b", 0, nullptr},
        {"/a", "b", 5, "/a/b"},   // exactly fits with the terminator
        {"/a", "b", 4, nullptr},  // the terminator would not fit
        {"/abcdef", "b", 4, nullptr},  // nor would the base itself
        {"/a", "bcdefgh", 6, nullptr},
    };
    for (auto& c : cases) {
        char des[64];
        memset(des, 'x', sizeof des);
        const char* r = path_join(c.base, c.sub, des, c.len);
        if (c.expected) {
            EXPECT_EQ(des, r) << Str(c.base) << " + " << Str(c.sub);
            EXPECT_STREQ(c.expected, des);
        } else {
            EXPECT_EQ(nullptr, r) << Str(c.base) << " + " << Str(c.sub) << " in " << c.len;
            EXPECT_EQ(std::string(64, 'x'), std::string(des, 64)) << "buffer touched";
        }
    }
    EXPECT_EQ(nullptr, path_join("/a", "b", nullptr, 64));
}

TEST(Directories, WorkAndBootstrapDirectoryCases) {
    std::string longValue(4094, 'w');
    longValue[0] = '/';
    std::string maxValue(4093, 'w');
    maxValue[0] = '/';
    struct {
        const char* value;  // nullptr: unset
        std::string expected;
        const char* envAfter;
    } cases[] = {
        {nullptr, "/tmp//", "/tmp"},
        {"", "/tmp//", "/tmp"},
        {"/opt/w", "/opt/w//", "/opt/w"},
        {"/opt/w/", "/opt/w//", "/opt/w/"},
        {maxValue.c_str(), maxValue + "//", maxValue.c_str()},
        {longValue.c_str(), "/tmp//", "/tmp"},  // does not fit: the default
    };
    struct {
        const char* variable;
        const char* (*getter)();
    } getters[] = {{"TARGET_WORK_DIR", GetTargetWorkDir},
                   {"TARGET_BOOTSTRAP_DIR", GetTargetBootstrapDir}};
    for (auto& g : getters) {
        for (auto& c : cases) {
            EXPECT_EQ(0, RunInChild([&] {
                ClearEnv();
                SetEnv(g.variable, c.value);
                CHILD_EXPECT(g.getter() == c.expected);
                CHILD_EXPECT(Str(getenv(g.variable)) == c.envAfter);
                // Cached: a later change is not seen.
                setenv(g.variable, "/elsewhere", 1);
                CHILD_EXPECT(g.getter() == c.expected);
                return 0;
            })) << g.variable << "=" << Str(c.value).substr(0, 20);
        }
    }
}

TEST(Directories, ClientKitAndAgentPathsKeepTheDoubleSlash) {
    EXPECT_EQ(0, RunInChild([&] {
        ClearEnv();
        setenv("TARGET_WORK_DIR", "/opt/w", 1);
        setenv("TARGET_BOOTSTRAP_DIR", "/opt/b/", 1);
        CHILD_EXPECT(std::string(GetEnvLdLibraryPath()) == "/opt/w//linux-trov-client");
        CHILD_EXPECT(std::string(GetEATarget()) == "/opt/b//trov_ea");
        setenv("TARGET_WORK_DIR", "/x", 1);
        CHILD_EXPECT(std::string(GetEnvLdLibraryPath()) == "/opt/w//linux-trov-client");
        return 0;
    }));
    EXPECT_EQ(0, RunInChild([&] {
        ClearEnv();
        CHILD_EXPECT(std::string(GetEnvLdLibraryPath()) == "/tmp//linux-trov-client");
        CHILD_EXPECT(std::string(GetEATarget()) == "/tmp//trov_ea");
        CHILD_EXPECT(Str(getenv("TARGET_BOOTSTRAP_DIR")) == "/tmp");
        return 0;
    }));
}

TEST(Directories, EngineRootIsReadAtEveryCall) {
    EXPECT_EQ(0, RunInChild([&] {
        ClearEnv();
        CHILD_EXPECT(std::string(GetZelRootDir()) == "/ZEL_ROOT/");
        setenv("ZEL_ROOT_PATH", "", 1);
        CHILD_EXPECT(std::string(GetZelRootDir()) == "/ZEL_ROOT/");
        setenv("ZEL_ROOT_PATH", "/mnt/zel", 1);
        CHILD_EXPECT(std::string(GetZelRootDir()) == "/mnt/zel");
        setenv("ZEL_ROOT_PATH", "/mnt/other/", 1);
        CHILD_EXPECT(std::string(GetZelRootDir()) == "/mnt/other/");
        return 0;
    }));
}

TEST(Directories, ServerDirectoryCases) {
    std::string longValue(5000, 's');
    struct {
        const char* value;
        std::string expected;
    } cases[] = {
        {nullptr, "/opt/Velmora/trovserver/"},
        {"/srv/x/", "/srv/x//"},
        {"/srv/x", "/srv/x/"},
        {"", "/"},
        {longValue.c_str(), std::string(4094, 's') + "/"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(0, RunInChild([&] {
            ClearEnv();
            SetEnv("DUDEVOR_HOME", c.value);
            CHILD_EXPECT(GetDUDEVorDir() == c.expected);
            setenv("DUDEVOR_HOME", "/changed", 1);
            CHILD_EXPECT(GetDUDEVorDir() == c.expected);
            return 0;
        })) << Str(c.value).substr(0, 20);
    }
}

TEST(Directories, SynDbToolDirAndServerLanguage) {
    TempDir dir;
    std::string log = dir / "debug.log";
    EXPECT_EQ(0, RunInChild([&] {
        ClearEnv();
        ZELInitLogger(log.c_str(), 3);
        CHILD_EXPECT(GetSynDBToolDir() == nullptr);
        setenv("SYN_DB_TOOL_DIR", "", 1);
        CHILD_EXPECT(std::string(GetSynDBToolDir()) == "");
        setenv("SYN_DB_TOOL_DIR", "/opt/db", 1);
        CHILD_EXPECT(std::string(GetSynDBToolDir()) == "/opt/db");
        CHILD_EXPECT(GetServerLang() == "C");
        setenv("TROV_LANG", "", 1);
        CHILD_EXPECT(GetServerLang() == "C");
        setenv("TROV_LANG", "ja", 1);
        CHILD_EXPECT(GetServerLang() == "ja");
        return 0;
    }));
    std::string text = ReadFile(log);
    EXPECT_NE(std::string::npos,
              text.find("[GetServerLang], getenv(TROV_LANG) failed. Set Language to default(C)."));
    EXPECT_NE(std::string::npos,
              text.find("[GetServerLang], getenv(TROV_LANG) success. Set Language to ja."));
}

TEST(Directories, TemporaryDirectoryFromClientHome) {
    TempDir dir;
    std::string home = dir / "client/home";
    std::string longHome = dir.path() + "/" + std::string(600, 'h');
    EXPECT_EQ(0, RunInChild([&] {
        ClearEnv();
        setenv("TROV_CLN_HOME", home.c_str(), 1);
        CHILD_EXPECT(std::string(gettmpdir()) == home);
        CHILD_EXPECT(IsDir(home));
        // Unset: the buffer keeps the last directory.
        unsetenv("TROV_CLN_HOME");
        CHILD_EXPECT(std::string(gettmpdir()) == home);
        // Recomputed at every call.
        setenv("TROV_CLN_HOME", (dir / "second").c_str(), 1);
        CHILD_EXPECT(std::string(gettmpdir()) == dir / "second");
        CHILD_EXPECT(IsDir(dir / "second"));
        // Cut to 511 characters.
        setenv("TROV_CLN_HOME", longHome.c_str(), 1);
        CHILD_EXPECT(std::string(gettmpdir()) == longHome.substr(0, 511));
        return 0;
    }));
}

TEST(Directories, TemporaryDirectoryThatCannotBeCreatedIsLoggedAndStillReturned) {
    TempDir dir;
    trovtest::WriteFile(dir / "file", "x");
    std::string home = dir / "file/sub";
    std::string log = dir / "debug.log";
    EXPECT_EQ(0, RunInChild([&] {
        ClearEnv();
        ZELInitLogger(log.c_str(), 3);
        setenv("TROV_CLN_HOME", home.c_str(), 1);
        CHILD_EXPECT(std::string(gettmpdir()) == home);
        return 0;
    }));
    std::string text = ReadFile(log);
    EXPECT_NE(std::string::npos, text.find("Failed to create directory: " + home + "\n")) << text;
}

TEST(Directories, ProcessModulePath) {
    char exe[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string expected = std::string(exe).substr(0, std::string(exe).rfind('/'));
    char path[4096];
    memset(path, 'x', sizeof path);
    char* r = GetProcessModulePath(path, (int)expected.size() + 1);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(expected, r);
    EXPECT_EQ(expected, path);
    EXPECT_NE(path, r);

    char small[4096];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(nullptr, GetProcessModulePath(small, (int)expected.size()));
    EXPECT_EQ(std::string(sizeof small, 'x'), std::string(small, sizeof small));
    EXPECT_EQ(nullptr, GetProcessModulePath(nullptr, 4096));
}

TEST(Directories, LogResourceFile) {
    TempDir dir;
    std::string work = dir / "w";
    std::string server = dir / "srv";
    std::string log = dir / "debug.log";
    std::string clientFile = work + "///linux-trov-client/nls/en/linuxtrov.po";
    std::string serverFile = server + "///nls/de/linuxtrov.po";  // DUDEVOR_HOME ends in "/"
    trovtest::Sh("mkdir -p '" + work + "/linux-trov-client/nls/en' '" + server + "/nls/de'");
    trovtest::WriteFile(work + "/linux-trov-client/nls/en/linuxtrov.po", "K=V\n");
    trovtest::WriteFile(server + "/nls/de/linuxtrov.po", "K=V\n");
    EXPECT_EQ(0, RunInChild([&] {
        ClearEnv();
        CloseLogFile();  // a log an earlier test opened stays open across ZELInitLogger
        ZELInitLogger(log.c_str(), 3);
        setenv("TARGET_WORK_DIR", work.c_str(), 1);
        setenv("DUDEVOR_HOME", (server + "/").c_str(), 1);
        CHILD_EXPECT(GetLogResourceFile("en", false) == clientFile);
        CHILD_EXPECT(GetLogResourceFile("de", true) == serverFile);
        CHILD_EXPECT(GetLogResourceFile("fr", false) == "");
        CHILD_EXPECT(GetLogResourceFile(nullptr, false) == "");
        return 0;
    }));
    std::string text = ReadFile(log);
    EXPECT_NE(std::string::npos,
              text.find("[GetLogResourceFile], Language resource not exist(" + work +
                        "///linux-trov-client/nls/fr/linuxtrov.po)."))
        << text;
}

TEST(Directories, ReadBufferSizeAccessors) {
    EXPECT_EQ(0, RunInChild([&] {
        CHILD_EXPECT(GetNonDedupRpsReadBufferSize() == 524288);
        SetNonDedupRpsReadBufferSize(1 << 20);
        CHILD_EXPECT(GetNonDedupRpsReadBufferSize() == 1 << 20);
        return 0;
    }));
}

TEST(Mkpath, LocalCases) {
    TempDir dir;
    std::string log = dir / "debug.log";
    trovtest::WriteFile(dir / "file", "x");
    EXPECT_EQ(0, RunInChild([&] {
        ZELInitLogger(log.c_str(), 3);
        CHILD_EXPECT(chdir(dir.path().c_str()) == 0);
        CHILD_EXPECT(mkpath("a/b/c", 0) == 0);
        CHILD_EXPECT(IsDir("a") && IsDir("a/b") && IsDir("a/b/c"));
        CHILD_EXPECT(mkpath("a/b/c", 0) == 0);          // exists
        CHILD_EXPECT(mkpath("file", 0) == 0);           // a regular file of that name
        CHILD_EXPECT(mkpath("x/y/", 0) == 0);           // trailing slash
        CHILD_EXPECT(IsDir("x/y"));
        CHILD_EXPECT(mkpath((dir / "abs/p/q").c_str(), 1) == 0);  // rpc set, back-end off
        CHILD_EXPECT(IsDir(dir / "abs/p/q"));
        CHILD_EXPECT(mkpath("", 0) == 0);
        CHILD_EXPECT(mkpath(nullptr, 0) == 0);
        CHILD_EXPECT(mkpath("file/sub/deeper", 0) != 0);  // ENOTDIR
        CHILD_EXPECT(!trovtest::Exists("file/sub"));
        struct stat st;
        CHILD_EXPECT(stat("a/b/c", &st) == 0 && (st.st_mode & 0777) == (0755 & ~umask(0)));
        // A working directory that no longer exists: no parent to create.
        CHILD_EXPECT(mkdir("gone", 0755) == 0 && chdir("gone") == 0 && rmdir("../gone") == 0);
        CHILD_EXPECT(mkpath("single", 0) == 1);
        return 0;
    }));
    std::string text = ReadFile(log);
    EXPECT_NE(std::string::npos, text.find("Create directory file/sub/deeper failed: Not a directory(20)"))
        << text;
    EXPECT_NE(std::string::npos, text.find("mkpath failed due to ENOENT and no parent path found."));
}

}  // namespace test_zeldirs
