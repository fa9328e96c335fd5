// Message-resource files and message lookup.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "trovtest.h"
#include "zeldirs.h"
#include "zellog.h"
#include "zelmsgres.h"

namespace test_msgresource {

using trovtest::TempDir;
using trovtest::WriteFile;

// Quotes around a whole value are stripped, but quotes inside it stay. A loose line continues a
// value until a blank line, and a hash line becomes a key. The first value of a repeated key wins,
// nothing after EndConfigFile is read, and the map is replaced, not merged.
TEST(MessageResources, LoadAndLookUp) {
    TempDir dir;
    WriteFile(dir / "linuxtrov.po",
              "BACKUP_VOLUME_BEGINNING_TXT = \"Backing up volume %s.\"\n"
              "QUOTE_INSIDE_TXT = It's the \"%s\" volume\n"
              "EMPTY_TXT = \"\"\n"
              "TWO_LINES_TXT = first\n"
              "second\n"
              "\n"
              "# hash starts no comment = kept\n"
              "BACKUP_VOLUME_BEGINNING_TXT = second text is ignored\n"
              "EndConfigFile\n"
              "AFTER_END_TXT = never read\n");
    ContentDef messages{{"stale", "x"}};
    ASSERT_EQ(0, ParseLogResourceFile((dir / "linuxtrov.po").c_str(), messages));

    const struct {
        const char* id;
        const char* text;
    } cases[] = {
        {"BACKUP_VOLUME_BEGINNING_TXT", "Backing up volume %s."},
        {"QUOTE_INSIDE_TXT", "It's the \"%s\" volume"},
        {"EMPTY_TXT", ""},
        {"TWO_LINES_TXT", "first\nsecond"},
        {"# hash starts no comment", "kept"},
        {"AFTER_END_TXT", "*** Unknown text! ***"},
        {"stale", "*** Unknown text! ***"},  // the map was replaced
        {"MISSING_TXT", "*** Unknown text! ***"},
    };
    // Missing IDs, a null ID and keys dropped by the parse all give the same placeholder text.
    for (const auto& c : cases) EXPECT_STREQ(c.text, GetMsgByID(messages, c.id)) << c.id;
    EXPECT_STREQ("*** Unknown text! ***", GetMsgByID(messages, nullptr));
}

TEST(MessageResources, MissingFileLeavesMapAndLogs) {
    TempDir dir;
    // Runs in a child so the logger setup stays out of the test process. A failed parse returns
    // -1, keeps the map's old entries and logs the missing path.
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        ZELInitLogger((dir / "log").c_str(), 3);
        ContentDef messages{{"A_TXT", "a"}};
        CHILD_EXPECT(ParseLogResourceFile((dir / "none.po").c_str(), messages) == -1);
        CHILD_EXPECT(messages.size() == 1 && messages["A_TXT"] == "a");
        CHILD_EXPECT(ParseLogResourceFile(nullptr, messages) == -1);
        return 0;
    }));
    EXPECT_NE(std::string::npos,
              trovtest::ReadFile(dir / "log").find("Can't find the resource file:" + (dir / "none.po")));
}

TEST(MessageResources, LoadedByLanguageFromTheClientDirectory) {
    TempDir dir;
    ASSERT_EQ(0, trovtest::Sh("mkdir -p '" + (dir / "linux-trov-client/nls/de") + "'"));
    WriteFile(dir / "linux-trov-client/nls/de/linuxtrov.po", "SIZE_UNIT_GB_TXT = \"GB\"\nHELLO_TXT = Hallo %s\n");
    // Runs in a child so the TARGET_WORK_DIR change stays out of the test process. The path is
    // built as work directory + "///linux-trov-client/nls/<lang>/linuxtrov.po", and it is returned
    // only when that file exists; otherwise the result is empty, and parsing an empty path fails
    // with -1.
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        setenv("TARGET_WORK_DIR", dir.path().c_str(), 1);
        ContentDef messages;
        const std::string file = GetLogResourceFile("de", false);
        CHILD_EXPECT(file == dir.path() + "///linux-trov-client/nls/de/linuxtrov.po");
        CHILD_EXPECT(ParseLogResourceFile(file.c_str(), messages) == 0);
        CHILD_EXPECT(std::string(GetMsgByID(messages, "HELLO_TXT")) == "Hallo %s");
        CHILD_EXPECT(std::string(GetMsgByID(messages, "SIZE_UNIT_GB_TXT")) == "GB");

        // A language without a file: the messages stay empty and every
        // lookup gives the unknown text.
        ContentDef none;
        const std::string missing = GetLogResourceFile("fr", false);
        CHILD_EXPECT(missing.empty());
        CHILD_EXPECT(ParseLogResourceFile(missing.c_str(), none) == -1);
        CHILD_EXPECT(none.empty());
        CHILD_EXPECT(std::string(GetMsgByID(none, "HELLO_TXT")) == "*** Unknown text! ***");
        return 0;
    }));
}

}  // namespace test_msgresource
