// The job-script writer and the job-script lookups.
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "ConfigFile.h"
#include "trovtest.h"
#include "zeljobscript.h"
#include "zellog.h"

namespace test_jobscript {

using trovtest::ReadFile;
using trovtest::TempDir;
using trovtest::WriteFile;

namespace {

std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
    return names;
}

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

const char kScript[] =
    "sessionlocation = /backup\n"
    "excludevolumes = /boot\n"
    "note = first line\n"
    "second line\n"
    "\n"
    "jobname = nightly\n"
    "jobname = repeated\n"
    "EndConfigFile\n"
    "trailing = dropped\n";

}  // namespace

TEST(JobScriptWriter, ReplacesAKeyAndRewritesTheScript) {
    TempDir dir;
    const std::string path = dir / "job.txt";
    WriteFile(path, kScript, 0600);
    ASSERT_EQ(0, add_item2jobsrcipt("excludevolumes", "/boot:/home", path.c_str()));
    EXPECT_EQ(
        "excludevolumes = /boot:/home\n"
        "jobname = nightly\n"
        "note = first line\n"
        "second line\n"
        "sessionlocation = /backup\n"
        "jobname = repeated\n",
        ReadFile(path));
    EXPECT_EQ("/boot:/home", GetOption(path.c_str(), "excludevolumes"));
    EXPECT_EQ(0600u, ModeOf(path));
    EXPECT_EQ((std::set<std::string>{"job.txt"}), Names(dir.path()));  // no temporary file left
}

TEST(JobScriptWriter, AddsKeysTrimmedAndReplacesOtherSpellings) {
    TempDir dir;
    const std::string path = dir / "job.txt";
    WriteFile(path, "RemoteHost = a\n", 0640);
    ASSERT_EQ(0, add_item2jobsrcipt("  orabackupdir ", "  /ora/bk  ", path.c_str()));
    EXPECT_EQ("RemoteHost = a\norabackupdir = /ora/bk\n", ReadFile(path));
    // Keys are one option in any letter case: the new spelling replaces the
    // old one rather than standing beside it.
    ASSERT_EQ(0, add_item2jobsrcipt("remotehost", "b", path.c_str()));
    EXPECT_EQ("orabackupdir = /ora/bk\nremotehost = b\n", ReadFile(path));
    EXPECT_EQ(0640u, ModeOf(path));
    // Adding the same pair again changes nothing.
    ASSERT_EQ(0, add_item2jobsrcipt("remotehost", "b", path.c_str()));
    EXPECT_EQ("orabackupdir = /ora/bk\nremotehost = b\n", ReadFile(path));

    // Repeated lines of other spellings go too; repeats of the exact key stay.
    WriteFile(path,
              "ExcludeVolumes = /a\nEXCLUDEVOLUMES = /b\nExcludeVolumes = /c\n"
              "excludevolumes = /d\nexcludevolumes = /e\njobname = n\n");
    ASSERT_EQ(0, add_item2jobsrcipt("excludevolumes", "/boot:/home", path.c_str()));
    EXPECT_EQ("excludevolumes = /boot:/home\njobname = n\nexcludevolumes = /e\n", ReadFile(path));
}

TEST(JobScriptWriter, FollowsASymbolicLink) {
    TempDir dir;
    WriteFile(dir / "real.txt", "a = 1\n", 0644);
    ASSERT_EQ(0, symlink("real.txt", (dir / "link.txt").c_str()));
    ASSERT_EQ(0, add_item2jobsrcipt("b", "2", (dir / "link.txt").c_str()));
    struct stat st;
    ASSERT_EQ(0, lstat((dir / "link.txt").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("a = 1\nb = 2\n", ReadFile(dir / "real.txt"));
}

TEST(JobScriptWriter, RefusesWhatCannotBeStoredAndLeavesTheScript) {
    TempDir dir;
    const std::string path = dir / "job.txt";
    const struct {
        const char* name;
        const char* key;
        const char* value;
    } cases[] = {
        {"line break in the value", "excludevolumes", "/a\nsessionlocation=/evil"},
        {"carriage return in the value", "excludevolumes", "/a\r"},
        {"line break in the key", "a\nb", "1"},
        {"delimiter in the key", "a=b", "1"},
        {"empty key", "  ", "1"},
        {"end marker in the value", "excludevolumes", "/x/EndConfigFile"},
        {"end marker as the key", "EndConfigFile", "1"},
        {"null key", nullptr, "1"},
        {"null value", "a", nullptr},
    };
    for (const auto& c : cases) {
        WriteFile(path, kScript, 0600);
        EXPECT_EQ(-1, add_item2jobsrcipt(c.key, c.value, path.c_str())) << c.name;
        EXPECT_EQ(kScript, ReadFile(path)) << c.name;
    }
    EXPECT_EQ(-1, add_item2jobsrcipt("a", "1", nullptr));
    EXPECT_EQ((std::set<std::string>{"job.txt"}), Names(dir.path()));
}

TEST(JobScriptWriter, MissingOrUnsuitableScript) {
    TempDir dir;
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        CloseLogFile();  // a log an earlier test opened stays open across ZELInitLogger
        ZELInitLogger((dir / "log").c_str(), 3);
        CHILD_EXPECT(add_item2jobsrcipt("a", "1", (dir / "missing.txt").c_str()) == -1);
        CHILD_EXPECT(!trovtest::Exists(dir / "missing.txt"));
        CHILD_EXPECT(mkdir((dir / "adir").c_str(), 0755) == 0);
        CHILD_EXPECT(add_item2jobsrcipt("a", "1", (dir / "adir").c_str()) == -1);
        return 0;
    }));
    EXPECT_NE(std::string::npos, ReadFile(dir / "log").find("add_item2jobsrcipt: replace_item2jobsrcipt(a, 1, " +
                                                            (dir / "missing.txt") + ") failed."));
}

TEST(JobScriptLookups, WorkDirectory) {
    TempDir dir;
    const struct {
        const char* text;
        const char* expected;  // null: no directory
    } cases[] = {
        {"taregetworkdir = /opt/work\n", "/opt/work"},
        {"taregetworkdir = \n", nullptr},
        {"targetworkdir = /opt/work\n", nullptr},
        {"TaregetWorkDir = /opt/work\n", nullptr},  // the key is matched exactly
        {"EndConfigFile\ntaregetworkdir = /opt/work\n", nullptr},
    };
    for (const auto& c : cases) {
        WriteFile(dir / "job", c.text);
        const char* got = GetWorkDirFromJobscript((dir / "job").c_str());
        if (c.expected) {
            ASSERT_NE(nullptr, got) << c.text;
            EXPECT_STREQ(c.expected, got);
        } else {
            EXPECT_EQ(nullptr, got) << c.text;
        }
    }
    EXPECT_EQ(nullptr, GetWorkDirFromJobscript((dir / "missing").c_str()));
    EXPECT_EQ(nullptr, GetWorkDirFromJobscript(nullptr));

    // The text is the function's own and the next call overwrites it.
    WriteFile(dir / "a", "taregetworkdir = /one\n");
    WriteFile(dir / "b", "taregetworkdir = /two\n");
    const char* first = GetWorkDirFromJobscript((dir / "a").c_str());
    GetWorkDirFromJobscript((dir / "b").c_str());
    EXPECT_STREQ("/two", first);
}

TEST(JobScriptLookups, DatabaseConnectionString) {
    TempDir dir;
    ASSERT_EQ(0, trovtest::Sh("mkdir -p '" + (dir / "srv/configfiles") + "'"));
    const std::string cfg = dir / "srv/configfiles/server.cfg";
    const struct {
        const char* name;
        const char* text;
        const char* conn;
    } cases[] = {
        {"lower-case keys in key order",
         "db_user = trov\ndb_port = 5432\ndb_host = db1\ndb_password = pw\ndb_connect_timeout = 5\nother = x\n",
         "connect_timeout='5' host='db1' password='pw' port='5432' user='trov' "},
        {"keys in any case, upper case first", "db_host = a\nDB_USER = u\n", "user='u' host='a' "},
        {"values quoted", "db_password = it's a \\ pw\ndb_host = h host=evil\n",
         "host='h host=evil' password='it\\'s a \\\\ pw' "},
        {"empty value", "db_password =\n", "password='' "},
        {"none of the keys", "other = 1\n", ""},
    };
    for (const auto& c : cases) {
        WriteFile(cfg, c.text);
        EXPECT_EQ(0, trovtest::RunInChild([&] {
            setenv("DUDEVOR_HOME", (dir / "srv").c_str(), 1);
            char conn[512];
            memset(conn, 'X', sizeof conn);
            CHILD_EXPECT(get_postgresql_conn_string(conn, sizeof conn) == 0);
            CHILD_EXPECT(std::string(conn) == c.conn);
            CHILD_EXPECT(conn[sizeof conn - 1] == '\0');  // the rest is zeroed
            return 0;
        })) << c.name;
    }

    WriteFile(cfg, "db_host = abc\n");  // "host='abc' ": 11 characters
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        setenv("DUDEVOR_HOME", (dir / "srv").c_str(), 1);
        char conn[16] = "unchanged";
        CHILD_EXPECT(get_postgresql_conn_string(conn, 11) == -4);
        CHILD_EXPECT(std::string(conn) == "unchanged");
        CHILD_EXPECT(get_postgresql_conn_string(conn, 12) == 0);
        CHILD_EXPECT(std::string(conn) == "host='abc' ");
        CHILD_EXPECT(get_postgresql_conn_string(nullptr, 12) == -2);
        setenv("DUDEVOR_HOME", (dir / "elsewhere").c_str(), 1);
        return 0;
    }));
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        setenv("DUDEVOR_HOME", (dir / "elsewhere").c_str(), 1);
        char conn[16];
        CHILD_EXPECT(get_postgresql_conn_string(conn, sizeof conn) == -3);
        return 0;
    }));
}

}  // namespace test_jobscript
