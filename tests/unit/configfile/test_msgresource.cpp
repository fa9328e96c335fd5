// Message-resource files and message lookup.
#include <gtest/gtest.h>

#include <string>

#include "trovtest.h"
#include "zellog.h"
#include "zelmsgres.h"

using trovtest::TempDir;
using trovtest::WriteFile;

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
    for (const auto& c : cases) EXPECT_STREQ(c.text, GetMsgByID(messages, c.id)) << c.id;
    EXPECT_STREQ("*** Unknown text! ***", GetMsgByID(messages, nullptr));
}

TEST(MessageResources, MissingFileLeavesMapAndLogs) {
    TempDir dir;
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
