// The configuration-file class: reading and writing key-value text files.

#include "ConfigFile.h"

#include <fstream>
#include <istream>
#include <ostream>
#include <string>

namespace {

const char kWhiteSpace[] = " \n\t\v\r\f";
const char kWhiteSpaceAndQuotes[] = " \n\t\v\r\f\"'";

bool Contains(const std::string& text, const std::string& part) {
    return !part.empty() && text.find(part) != std::string::npos;
}

}  // namespace

ConfigFile::ConfigFile(std::string filename, bool trimQuotes, std::string delimiter,
                       std::string comment, std::string sentry)
    : myDelimiter(std::move(delimiter)),
      myComment(std::move(comment)),
      mySentry(std::move(sentry)),
      myTrimQuotes(trimQuotes) {
    std::ifstream in(filename.c_str());
    if (!in) throw file_not_found(filename);
    in >> (*this);
    // A read error part-way (not the end of the file) must not pass for a
    // complete file: its callers rewrite what they read.
    if (in.bad()) throw file_not_found(filename);
}

ConfigFile::ConfigFile() : myDelimiter("="), myComment("#"), mySentry(""), myTrimQuotes(true) {}

ConfigFile::~ConfigFile() = default;

void ConfigFile::remove(const std::string& key) { myContents.erase(key); }

bool ConfigFile::keyExists(const std::string& key) const { return myContents.count(key) != 0; }

void ConfigFile::trim(std::string& inout_s) const {
    const char* set = myTrimQuotes ? kWhiteSpaceAndQuotes : kWhiteSpace;
    inout_s.erase(0, inout_s.find_first_not_of(set));
    inout_s.erase(inout_s.find_last_not_of(set) + 1);
}

int ConfigFile::getAllContents(ContentDef& map, const ConfigFile& source) const { return 0; }

std::ostream& operator<<(std::ostream& os, const ConfigFile& cf) {
    for (const auto& [key, value] : cf.myContents) {
        os << key << " " << cf.myDelimiter << " " << value << std::endl;
    }
    for (const auto& [key, value] : cf.dupContents) {
        os << key << " " << cf.myDelimiter << " " << value << std::endl;
    }
    return os;
}

std::istream& operator>>(std::istream& is, ConfigFile& cf) {
    const std::string& delim = cf.myDelimiter;
    const std::string& sentry = cf.mySentry;
    std::string nextline;  // look-ahead, read while collecting continuation lines

    while (is.good() || !nextline.empty()) {
        std::string line;
        if (!nextline.empty()) {
            line.swap(nextline);
        } else {
            std::getline(is, line);
        }

        if (Contains(line, sentry)) return is;

        size_t pos = line.find(delim);
        if (delim.empty() || pos == std::string::npos) continue;

        std::string key = line.substr(0, pos);
        std::string value = line.substr(pos + delim.size());

        while (is.good()) {
            std::getline(is, nextline);
            std::string probe = nextline;
            cf.trim(probe);
            if (probe.empty()) break;
            if (nextline.find(delim) != std::string::npos) break;
            if (Contains(nextline, sentry)) break;
            value += "\n";
            value += nextline;
            nextline.clear();
        }

        cf.trim(key);
        cf.trim(value);
        if (cf.myContents.count(key) == 0) {
            cf.myContents[key] = value;
        } else {
            cf.dupContents.insert({key, value});
        }
    }
    return is;
}
