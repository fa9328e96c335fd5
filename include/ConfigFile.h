// ConfigFile: the text files of key-value lines the system uses (job
// scripts, message resources, settings files).
//
// Syntax read by operator>>:
//   - "key = value" lines; the key is the text before the first delimiter;
//   - a following line without the delimiter continues the value (joined with
//     a newline); a blank line ends it;
//   - a line that contains the end marker (the sentry) ends the file;
//   - "#" starts no comment: the comment marker is kept but not applied;
//   - keys and values are trimmed of white space (and of quotes with
//     trimQuotes); keys are compared exactly;
//   - the first value of a key is kept in the contents, later ones in the
//     duplicate list.
// operator<< writes "key = value" lines in key order, then the duplicates.
#pragma once

#include <iosfwd>
#include <map>
#include <sstream>
#include <string>

#include "zel_export.h"
#include "zelcontent.h"

class ZEL_API ConfigFile {
public:
    // Thrown by the reading constructor when the file cannot be opened or
    // read.
    struct file_not_found {
        std::string filename;
        file_not_found(const std::string& filename_ = std::string()) : filename(filename_) {}
    };
    // Thrown by read() without default when the key is missing.
    struct key_not_found {
        std::string key;
        key_not_found(const std::string& key_ = std::string()) : key(key_) {}
    };

    ConfigFile(std::string filename, bool trimQuotes, std::string delimiter, std::string comment,
               std::string sentry);
    ConfigFile();
    ~ConfigFile();

    void remove(const std::string& key);
    bool keyExists(const std::string& key) const;

    template <class T>
    T read(const std::string& key) const {
        auto p = myContents.find(key);
        if (p == myContents.end()) throw key_not_found(key);
        return string_as_T<T>(p->second);
    }
    template <class T>
    T read(const std::string& key, const T& value) const {
        auto p = myContents.find(key);
        if (p == myContents.end()) return value;
        return string_as_T<T>(p->second);
    }

    template <class T>
    void add(std::string key, const T& value) {
        std::string v = T_as_string(value);
        trim(key);
        trim(v);
        myContents[key] = v;
    }

    template <class T>
    static std::string T_as_string(const T& t) {
        std::ostringstream ost;
        ost << t;
        return ost.str();
    }
    template <class T>
    static T string_as_T(const std::string& s);

    // Removes white space (and, with myTrimQuotes, quote characters) at both
    // ends.
    void trim(std::string& inout_s) const;

    // Returns 0 and leaves map as it is.
    int getAllContents(ContentDef& map, const ConfigFile& source) const;

    std::string getDelimiter() const { return myDelimiter; }
    std::string getComment() const { return myComment; }
    std::string getSentry() const { return mySentry; }
    void setDelimiter(const std::string& s) { myDelimiter = s; }
    void setComment(const std::string& s) { myComment = s; }

    ZEL_API friend std::ostream& operator<<(std::ostream& os, const ConfigFile& cf);
    ZEL_API friend std::istream& operator>>(std::istream& is, ConfigFile& cf);

    // The parsed contents (first value of each key) and the repeated keys;
    // for the library's own readers and writers.
    const ContentDef& contents() const { return myContents; }
    ContentDef& contents() { return myContents; }
    const std::multimap<std::string, std::string>& duplicates() const { return dupContents; }
    std::multimap<std::string, std::string>& duplicates() { return dupContents; }

private:
    std::string myDelimiter;
    std::string myComment;
    std::string mySentry;
    ContentDef myContents;
    std::multimap<std::string, std::string> dupContents;
    bool myTrimQuotes;
};

template <>
inline std::string ConfigFile::string_as_T<std::string>(const std::string& s) {
    return s;
}

ZEL_API std::ostream& operator<<(std::ostream& os, const ConfigFile& cf);
ZEL_API std::istream& operator>>(std::istream& is, ConfigFile& cf);

// The first value of key in file (delimiter "=", end marker "EndConfigFile",
// quotes kept); an empty string when the file, the key or an argument is
// missing.
ZEL_API std::string GetOption(const char* file, const char* key);
// Replaces map with the first values of the file's keys. 0, or -1 when the
// file cannot be read (map unchanged).
ZEL_API int read_config_file(const char* path, ContentDef& map);
// Writes map to path as "key = value" lines, replacing the file. 0 (also for
// an empty map, which leaves the file alone), -1 for a missing path, when
// the file cannot be created, written or closed, or (file untouched) when a
// pair would not read back as it is: a key holding "=", a line break or the
// end marker, a value holding the end marker, or a value line after the
// first that is blank or holds "=".
ZEL_API int write_config_file(const char* path, const ContentDef& map);
