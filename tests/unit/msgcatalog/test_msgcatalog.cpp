// The activity-message texts of the client kit: every key the backup program
// writes is there, and each text's printf conversions take exactly the
// values its call sites pass.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "message_sites.h"
#include "trovtest.h"
#include "zelmsgres.h"

namespace test_msgcatalog {

namespace {

const char kUnknown[] = "*** Unknown text! ***";

// The value types a printf text takes, in order ('s', 'd', 'f'), or an
// error text beginning with '!' for a conversion no call site can meet.
std::string Conversions(const std::string& text) {
    std::string kinds;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (++i >= text.size()) return "!lone % at the end";
        if (text[i] == '%') continue;
        while (i < text.size() && std::string("-+ #0'").find(text[i]) != std::string::npos) ++i;
        if (i < text.size() && text[i] == '*') return "!'*' width";
        while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
        if (i < text.size() && text[i] == '.') {
            ++i;
            if (i < text.size() && text[i] == '*') return "!'*' precision";
            while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
        }
        std::string length;
        while (i < text.size() && std::string("hlLqjzt").find(text[i]) != std::string::npos) length += text[i++];
        if (i >= text.size()) return "!conversion cut off";
        char c = text[i];
        if (c == 's' && length.empty()) kinds += 's';
        else if (std::string("diuxXoc").find(c) != std::string::npos && (length.empty() || length == "h" || length == "hh")) kinds += 'd';
        else if (std::string("feEgGaA").find(c) != std::string::npos && (length.empty() || length == "l")) kinds += 'f';
        else return std::string("!%") + length + c;
    }
    return kinds;
}

std::string KitFile() { return trovtest::BuildDir() + "/linux-trov-client/nls/C/linuxtrov.po"; }
std::string SourceFile() { return trovtest::SourceDir() + "/cmdline/trovbackupvol/nls/C/linuxtrov.po"; }

}  // namespace

TEST(MessageCatalog, ConversionParser) {
    const std::map<std::string, std::string> cases = {
        {"plain", ""},           {"%s and %d", "sd"},     {"%2.2f%%", "f"},        {"%-3.1lf %s", "fs"},
        {"%u %x %c", "ddd"},     {"100%% sure", ""},      {"%lld", "!%lld"},       {"%n", "!%n"},
        {"%*d", "!'*' width"},   {"%", "!lone % at the end"}, {"%ls", "!%ls"},
    };
    for (const auto& [text, kinds] : cases) EXPECT_EQ(kinds, Conversions(text)) << text;
}

TEST(MessageCatalog, EveryKeyLoadsWithTheValuesItsCallersPass) {
    for (const std::string& file : {SourceFile(), KitFile()}) {
        SCOPED_TRACE(file);
        ContentDef messages;
        ASSERT_EQ(0, ParseLogResourceFile(file.c_str(), messages));
        std::set<std::string> known;
        for (const MessageSite& site : kMessageSites) {
            known.insert(site.key);
            const std::string text = GetMsgByID(messages, site.key);
            EXPECT_NE(kUnknown, text) << site.key << " (" << site.code << ") is missing";
            EXPECT_FALSE(text.empty()) << site.key;
            EXPECT_EQ(site.values, Conversions(text)) << site.key << ": " << text;
            EXPECT_LT(text.size(), 1023u) << site.key;
        }
        for (const auto& [key, text] : messages) EXPECT_TRUE(known.count(key)) << "no caller writes " << key;
    }
}

TEST(MessageCatalog, KeysAreUniqueAndCodesDistinct) {
    std::set<std::string> keys;
    std::map<int, std::string> codes;
    for (const MessageSite& site : kMessageSites) {
        EXPECT_TRUE(keys.insert(site.key).second) << site.key;
        if (site.code == 0) continue;
        auto [it, inserted] = codes.emplace(site.code, site.key);
        EXPECT_TRUE(inserted) << site.key << " and " << it->second << " share " << site.code;
    }
    // A key written twice in the file would hide its second text.
    std::set<std::string> inFile;
    for (const std::string& line : trovtest::SplitLines(trovtest::ReadFile(SourceFile()))) {
        std::string key = line.substr(0, line.find(" ="));
        EXPECT_TRUE(inFile.insert(key).second) << "repeated: " << key;
    }
    EXPECT_EQ(trovtest::ReadFile(SourceFile()), trovtest::ReadFile(KitFile()));
}

}  // namespace test_msgcatalog
