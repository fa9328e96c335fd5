// Texts around the privileged runners: cleaning `sudo` output and splitting
// the special account notation (non-root and root account in one text).

#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "zellog.h"
#include "zelprivexec.h"
#include "zeltext.h"

namespace {

// Copies at most size - 1 characters of text and terminates.
void CopyCut(char* dest, int size, const std::string& text) {
    size_t n = text.size() < (size_t)size - 1 ? text.size() : (size_t)size - 1;
    memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

bool StartsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

extern "C" {

int ProcessSudoOutput(char* output, int outputSize) {
    static const char* fn = "ProcessSudoOutput";
    if (!output || outputSize < 1) return -1;
    std::vector<char> copy(output, output + strnlen(output, (size_t)outputSize - 1));
    copy.push_back('\0');
    output[copy.size() - 1] = '\0';
    ZEL_LOG(4, "%s: output before processing: %s\n", fn, output);
    char* text = TrimSpaces(copy.data());
    if (StartsWithNoCase(text, "Warning:") || StartsWithNoCase(text, "Error:")) {
        if (const char* nl = strchr(text, '\n')) CopyCut(output, outputSize, nl + 1);
    }
    TrimSpaces(output);
    ZEL_LOG(4, "%s: output after processing: %s\n", fn, output);
    return 0;
}

int ParseSpecialUserAccount(const char* user, const char* pwd, char* nonRootUser, int nonRootUserSize,
                            char* nonRootPwd, int nonRootPwdSize, char* rootUser, int rootUserSize,
                            char* rootPwd, int rootPwdSize) {
    if (!user || !pwd || !nonRootUser || !nonRootPwd || !rootUser || !rootPwd) return -1;
    if (nonRootUserSize < 1 || nonRootPwdSize < 1 || rootUserSize < 1 || rootPwdSize < 1) return -1;

    std::string users = user;
    size_t tab = users.find('\t');
    CopyCut(nonRootUser, nonRootUserSize, users.substr(0, tab));
    if (tab != std::string::npos) CopyCut(rootUser, rootUserSize, users.substr(tab + 1));

    std::string pwds = pwd;
    size_t nl = pwds.find('\n');
    CopyCut(nonRootPwd, nonRootPwdSize, pwds.substr(0, nl));
    CopyCut(rootPwd, rootPwdSize, nl != std::string::npos ? pwds.substr(nl + 1) : pwds);
    return 0;
}

}  // extern "C"
