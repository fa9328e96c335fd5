// The configuration-file class and the small services built on it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>

#include "ConfigFile.h"
#include "trovtest.h"
#include "zellog.h"

namespace test_configfile {

using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;
using trovtest::WriteFile;

namespace {

using Dups = std::multimap<std::string, std::string>;

// contents holds the first value of each key; dups holds each later value of a repeated key, in
// file order.
struct ReadCase {
    const char* name;
    const char* text;
    ContentDef contents;
    Dups dups;
};

// The delimiter is "=", the comment sign "#" and the stop line "EndConfigFile"; quote trimming is
// off unless asked for.
ConfigFile Load(const std::string& path, bool trimQuotes = false) {
    return ConfigFile(path, trimQuotes, "=", "#", "EndConfigFile");
}

}  // namespace

// The stop marker ends reading wherever it appears, even inside a key or after a comment sign. A
// line without a delimiter is joined to the previous value with "\n" and keeps its inner blanks. A
// blank or white line ends the value, and later loose lines are dropped. A hash line counts as a
// comment only before any key. A final CR is trimmed, while an inner one stays.
TEST(ConfigFileReader, SyntaxRules) {
    const ReadCase cases[] = {
        {"stop line first", "EndConfigFile\na=1\n", {}, {}},
        {"stop line in the middle", "a=1\nEndConfigFile\nb=2\n", {{"a", "1"}}, {}},
        {"stop marker inside a line", "a=1\n  # EndConfigFile here\nb=2\n", {{"a", "1"}}, {}},
        {"stop marker in a key line", "a=1\nxEndConfigFile=3\nb=2\n", {{"a", "1"}}, {}},
        {"continuation line", "a=1\nmiddle\nb=2\n", {{"a", "1\nmiddle"}, {"b", "2"}}, {}},
        {"several continuation lines", "a=1\nx\ny\n", {{"a", "1\nx\ny"}}, {}},
        {"continuation kept untrimmed inside", "a=1\n  x  \ny\n", {{"a", "1\n  x  \ny"}}, {}},
        {"blank line ends a value", "a=1\n\nlonely\nb=2\n", {{"a", "1"}, {"b", "2"}}, {}},
        {"white line ends a value", "a=1\n \t \nlonely\n", {{"a", "1"}}, {}},
        {"line without delimiter alone", "lonely\na=1\n", {{"a", "1"}}, {}},
        {"second delimiter stays in the value", "a=b=c\n", {{"a", "b=c"}}, {}},
        {"trimming of key and value", "  key \t=  some value \t\n", {{"key", "some value"}}, {}},
        {"quotes kept", "a=\"x\"\nb='y'\n", {{"a", "\"x\""}, {"b", "'y'"}}, {}},
        {"hash starts no comment in a value", "a=1 # two\n", {{"a", "1 # two"}}, {}},
        {"hash key", "#c=1\n", {{"#c", "1"}}, {}},
        {"hash line after a key continues it", "a=1\n# note\n", {{"a", "1\n# note"}}, {}},
        {"hash line alone is ignored", "# note\na=1\n", {{"a", "1"}}, {}},
        {"CRLF line ends", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}, {}},
        {"CR stays inside a continued value", "a=1\r\nmore\r\nb=2\r\n", {{"a", "1\r\nmore"}, {"b", "2"}}, {}},
        {"keys differ in case", "Key=1\nkey=2\n", {{"Key", "1"}, {"key", "2"}}, {}},
        {"duplicate keys", "k=1\nk=2\nk=3\n", {{"k", "1"}}, {{"k", "2"}, {"k", "3"}}},
        {"no newline at the end", "a=1", {{"a", "1"}}, {}},
        {"continuation without newline at the end", "a=1\ncont", {{"a", "1\ncont"}}, {}},
        {"empty key", "=v\n", {{"", "v"}}, {}},
        {"empty value", "a=\n", {{"a", ""}}, {}},
        {"empty file", "", {}, {}},
    };
    TempDir dir;
    // The same file is rewritten for every case, so each parse sees only that case's text.
    for (const ReadCase& c : cases) {
        WriteFile(dir / "f", c.text);
        ConfigFile cfg = Load(dir / "f");
        EXPECT_EQ(c.contents, cfg.contents()) << c.name;
        EXPECT_EQ(c.dups, cfg.duplicates()) << c.name;
    }
}

// With trimming on, blanks and quotes of either kind are stripped from both ends of keys and
// values, over and over: " \"'x'\" " gives "x". An unmatched quote also goes, but a quote inside
// the text stays.
TEST(ConfigFileReader, QuoteTrimming) {
    const struct {
        const char* text;
        const char* key;
        const char* value;
    } cases[] = {
        {"\"a\"=\"x\"\n", "a", "x"},
        {"'a' = 'x'\n", "a", "x"},
        {"a=\"x\n", "a", "x"},            // unmatched
        {"a= \"'x'\" \n", "a", "x"},      // mixed, with blanks around
        {"a=\"\"\n", "a", ""},            // only quotes
        {"a=it's here\n", "a", "it's here"},  // a quote in the middle stays
    };
    TempDir dir;
    for (const auto& c : cases) {
        WriteFile(dir / "f", c.text);
        ConfigFile cfg = Load(dir / "f", true);
        EXPECT_EQ((ContentDef{{c.key, c.value}}), cfg.contents()) << c.text;
    }
}

// file_not_found carries the path that failed, so a caller can name it.
TEST(ConfigFileReader, MissingOrUnreadableFileThrows) {
    TempDir dir;
    try {
        Load(dir / "missing");
        FAIL() << "no exception";
    } catch (const ConfigFile::file_not_found& e) {
        EXPECT_EQ(dir / "missing", e.filename);
    }
    // A directory opens but cannot be read: it is no configuration file.
    EXPECT_THROW(Load(dir.path()), ConfigFile::file_not_found);
}

// keyExists is case-sensitive, and read gives the first value of a repeated key ("2", not "3").
// read returns the default when one is given; without one it throws key_not_found, which names the
// key.
TEST(ConfigFileClass, ReadAddRemoveAndAccessors) {
    TempDir dir;
    WriteFile(dir / "f", "a = 1\nb = 2\nb = 3\n");
    ConfigFile cfg = Load(dir / "f");
    EXPECT_TRUE(cfg.keyExists("a"));
    EXPECT_FALSE(cfg.keyExists("A"));
    EXPECT_EQ("2", cfg.read<std::string>("b"));
    EXPECT_EQ("dflt", cfg.read<std::string>("zz", "dflt"));
    try {
        cfg.read<std::string>("zz");
        FAIL() << "no exception";
    } catch (const ConfigFile::key_not_found& e) {
        EXPECT_EQ("zz", e.key);
    }

    cfg.add("  a ", "  new value  ");  // trims both, replaces the first value
    EXPECT_EQ("new value", cfg.read<std::string>("a"));
    cfg.add<const char*>("c", "x");
    EXPECT_EQ("x", cfg.read<std::string>("c"));

    // Removing a missing key changes nothing. Removing b drops it from the contents only, so its
    // later value "3" stays as the single duplicate.
    ContentDef before = cfg.contents();
    cfg.remove("missing");
    EXPECT_EQ(before, cfg.contents());
    cfg.remove("b");
    EXPECT_FALSE(cfg.keyExists("b"));
    EXPECT_EQ(1u, cfg.duplicates().size());  // the repeated b stays

    // Here getAllContents returns 0 and leaves the given map as it was, with none of cfg's keys
    // added.
    ContentDef map{{"keep", "me"}};
    EXPECT_EQ(0, cfg.getAllContents(map, cfg));
    EXPECT_EQ((ContentDef{{"keep", "me"}}), map);

    EXPECT_EQ("=", cfg.getDelimiter());
    EXPECT_EQ("#", cfg.getComment());
    EXPECT_EQ("EndConfigFile", cfg.getSentry());
    cfg.setDelimiter(":");
    cfg.setComment(";");
    EXPECT_EQ(":", cfg.getDelimiter());
    EXPECT_EQ(";", cfg.getComment());

    // A default-built object uses "=" as its delimiter and has no stop line and no contents; its
    // trim strips blanks and quotes from both ends.
    ConfigFile empty;
    EXPECT_EQ("=", empty.getDelimiter());
    EXPECT_EQ("", empty.getSentry());
    EXPECT_TRUE(empty.contents().empty());
    std::string quoted = " '\"x\"' ";
    empty.trim(quoted);  // default object trims quotes
    EXPECT_EQ("x", quoted);
}

// Keys are written in sorted order as "key = value". A multi-line value goes out as is, so its
// continuation line reads back. Every duplicate comes after all keys, in its own order.
TEST(ConfigFileWriter, WritesKeyOrderThenDuplicatesAndReadsBack) {
    TempDir dir;
    WriteFile(dir / "f", "zeta=1\nalpha=2\nzeta=3\nmulti=a\nline two\n");
    ConfigFile cfg = Load(dir / "f");
    std::ostringstream out;
    out << cfg;
    EXPECT_EQ("alpha = 2\nmulti = a\nline two\nzeta = 1\nzeta = 3\n", out.str());

    WriteFile(dir / "g", out.str());
    ConfigFile again = Load(dir / "g");
    EXPECT_EQ(cfg.contents(), again.contents());
    EXPECT_EQ(cfg.duplicates(), again.duplicates());
}

// Runs in a child because ZELInitLogger sets up process-wide logging. The value keeps its quotes.
// A key after the stop line, a missing file, a null path or a null key all give an empty string,
// and the first two are logged.
TEST(ConfigFileFunctions, GetOption) {
    TempDir dir;
    WriteFile(dir / "job", "server = \"host1\"\nEndConfigFile\nafter = x\n");
    EXPECT_EQ(0, RunInChild([&] {
        ZELInitLogger((dir / "log").c_str(), 3);
        CHILD_EXPECT(GetOption((dir / "job").c_str(), "server") == "\"host1\"");  // quotes kept
        CHILD_EXPECT(GetOption((dir / "job").c_str(), "after").empty());
        CHILD_EXPECT(GetOption((dir / "nofile").c_str(), "server").empty());
        CHILD_EXPECT(GetOption(nullptr, "server").empty());
        CHILD_EXPECT(GetOption((dir / "job").c_str(), nullptr).empty());
        return 0;
    }));
    const std::string log = ReadFile(dir / "log");
    EXPECT_NE(std::string::npos, log.find("Could not find the parameter: after"));
    EXPECT_NE(std::string::npos, log.find("Failed to open jobscript file: " + (dir / "nofile")));
}

// The map is replaced ("old" is gone), and the first value of a repeated key wins (a is 1, not 9).
// On failure the result is -1 and the map is left as it was.
TEST(ConfigFileFunctions, ReadConfigFile) {
    TempDir dir;
    WriteFile(dir / "cfg", "b = 2\na = 1\na = 9\n");
    ContentDef map{{"old", "x"}};
    EXPECT_EQ(0, read_config_file((dir / "cfg").c_str(), map));
    EXPECT_EQ((ContentDef{{"a", "1"}, {"b", "2"}}), map);

    ContentDef kept{{"old", "x"}};
    EXPECT_EQ(-1, read_config_file((dir / "missing").c_str(), kept));
    EXPECT_EQ((ContentDef{{"old", "x"}}), kept);
    EXPECT_EQ(-1, read_config_file(nullptr, kept));
}

// The output is sorted as "key = value" and reads back equal. An empty map returns 0 without
// touching the file, while a null or empty path gives -1.
TEST(ConfigFileFunctions, WriteConfigFile) {
    TempDir dir;
    const ContentDef map{{"b", "2"}, {"a", "one two"}};
    EXPECT_EQ(0, write_config_file((dir / "out").c_str(), map));
    EXPECT_EQ("a = one two\nb = 2\n", ReadFile(dir / "out"));
    ContentDef back;
    EXPECT_EQ(0, read_config_file((dir / "out").c_str(), back));
    EXPECT_EQ(map, back);

    // An empty map leaves an existing file alone.
    WriteFile(dir / "keep", "x = 1\n");
    EXPECT_EQ(0, write_config_file((dir / "keep").c_str(), ContentDef{}));
    EXPECT_EQ("x = 1\n", ReadFile(dir / "keep"));

    EXPECT_EQ(-1, write_config_file(nullptr, map));
    EXPECT_EQ(-1, write_config_file("", map));
}

TEST(ConfigFileFunctions, WriteConfigFileReportsWriteErrors) {
    TempDir dir;
    const ContentDef map{{"a", "1"}};
    // Cannot be created.
    EXPECT_EQ(-1, write_config_file((dir / "no/such/dir/out").c_str(), map));
    // The device that is always full: the write fails.
    EXPECT_EQ(-1, write_config_file("/dev/full", map));
    // A large map fails there too, however it is buffered.
    ContentDef big;
    // About 2000 lines of over 100 bytes each, far more than a stream buffer holds, so the write
    // fails while it is still writing and not only at the final flush.
    for (int i = 0; i < 2000; ++i) big["key" + std::to_string(i)] = std::string(100, 'v');
    EXPECT_EQ(-1, write_config_file("/dev/full", big));
}

TEST(ConfigFileFunctions, WriteConfigFileRefusesWhatWouldNotReadBack) {
    TempDir dir;
    const std::string path = dir / "out";
    const struct {
        const char* name;
        ContentDef map;
    } cases[] = {
        {"a value line holding the delimiter adds a key", {{"a", "x\ninjected=1"}}},
        {"a blank value line cuts the value", {{"a", "x\n\ny"}}},
        {"the end marker in a value drops every later key", {{"a", "see EndConfigFile"}, {"b", "2"}}},
        {"the end marker in a key", {{"EndConfigFile", "1"}}},
        {"the delimiter in a key moves the split", {{"a=b", "1"}}},
        {"a line break in a key", {{"a\nb", "1"}}},
    };
    // Each case starts from a known file, so any partial write or truncation before the refusal
    // would show in the check below.
    for (const auto& c : cases) {
        WriteFile(path, "kept = 1\n");
        EXPECT_EQ(-1, write_config_file(path.c_str(), c.map)) << c.name;
        EXPECT_EQ("kept = 1\n", ReadFile(path)) << c.name;
    }

    // What the reader gives, continuation lines included, is written so that
    // it reads back the same.
    WriteFile(dir / "in", "a = first\n  second # not a comment\nb = 'q' \r\n");
    ContentDef read;
    ASSERT_EQ(0, read_config_file((dir / "in").c_str(), read));
    ASSERT_EQ(0, write_config_file(path.c_str(), read));
    ContentDef back;
    ASSERT_EQ(0, read_config_file(path.c_str(), back));
    EXPECT_EQ(read, back);
}

}  // namespace test_configfile
