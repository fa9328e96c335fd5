// Small text helpers: bounded copies, trimming, digit tests, splitting and
// backslash escaping.

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zeltext.h"

namespace {

bool IsSpace(char c) { return isspace((int)(signed char)c) != 0; }

std::string EscapeWith(const std::string& src, const std::string& escape) {
    std::string out;
    out.reserve(src.size() * 2);
    for (char c : src) {
        if (escape.find(c) != std::string::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

extern "C" {

void exstrncpy(char* dest, const char* src, size_t n) {
    if (!dest || n == 0) return;
    strncpy(dest, src ? src : "", n - 1);
    dest[n - 1] = '\0';
}

void dup_string(char** dst, const char* src) {
    if (!dst || !src) return;
    char* copy = strdup(src);
    free(*dst);
    *dst = copy;
}

char* TrimRightSpaces(char* str) {
    if (!str) return nullptr;
    size_t len = strlen(str);
    while (len > 0 && IsSpace(str[len - 1])) str[--len] = '\0';
    return str;
}

char* TrimLeftSpaces(char* str) {
    if (!str) return nullptr;
    size_t skip = 0;
    while (str[skip] && IsSpace(str[skip])) ++skip;
    if (skip) memmove(str, str + skip, strlen(str + skip) + 1);
    return str;
}

char* TrimSpaces(char* str) { return TrimLeftSpaces(TrimRightSpaces(str)); }
char* rtrim(char* str) { return TrimRightSpaces(str); }
char* ltrim(char* str) { return TrimLeftSpaces(str); }
char* trim(char* str) { return ltrim(rtrim(str)); }

int isdigitstring(const char* str) {
    if (!str || !*str) return 0;
    for (; *str; ++str) {
        if (!isdigit((unsigned char)*str)) return 0;
    }
    return 1;
}

}  // extern "C"

int split_string(const char* str, const char* sep, std::vector<std::string>& result) {
    if (!str || !*str) return -1;
    char* copy = strdup(str);
    if (!copy) return errno;
    char* save = nullptr;
    for (char* tok = strtok_r(copy, sep ? sep : "", &save); tok; tok = strtok_r(nullptr, sep ? sep : "", &save)) {
        result.emplace_back(trim(tok));
    }
    free(copy);
    return 0;
}

// The backslash is escaped too: a text ending in one would otherwise escape
// the closing quote of the shell word it is put into.
std::string trim_escape_chars(std::string src) { return EscapeWith(src, "()\"`$\\"); }

std::string format_escape_chars(const std::string& src, const std::string& escape) {
    return EscapeWith(src, escape);
}
