// Console helpers: colours, the numbered menu, password prompts, the
// internal-debug switch and the two process-wide cache slots.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "zellog.h"
#include "zeltext.h"

extern "C" {

char* COLOR_NORMAL = const_cast<char*>("\033[0;0m");
char* COLOR_YELLOW = const_cast<char*>("\033[1;33m");
char* COLOR_GREEN = const_cast<char*>("\033[1;32m");
char* COLOR_RED = const_cast<char*>("\033[1;31m");

// Numbered menu on standard output; returns the chosen number, 0 for Exit
// and also when standard input ends.
int GetSelection(const char* title, const char** pszOptions, size_t count) {
    if (!pszOptions && count != 0) return 0;
    const char* dashes = "-----------------------------------------------------------------";
    printf("%s\n", dashes);
    if (title) printf("%s\n%s\n", title, dashes);
    for (size_t i = 1; i <= count; ++i) {
        printf("%s%4d.%s %s%s\n", COLOR_GREEN, (int)i, COLOR_YELLOW, pszOptions[i - 1], COLOR_NORMAL);
    }
    printf("\n");
    printf("%s%4d.%s Exit%s\n\n", COLOR_GREEN, 0, COLOR_YELLOW, COLOR_NORMAL);
    for (;;) {
        printf("Please input selection (0-%d): ", (int)count);
        fflush(stdout);
        char line[100];
        if (!fgets(line, sizeof line, stdin)) return 0;
        if (!strchr(line, '\n')) {
            int c;
            while ((c = getchar()) != '\n' && c != EOF) {
            }
        }
        trim(line);
        if (!isdigitstring(line)) continue;
        if (strcmp(line, "0") == 0) return 0;
        // Compared as a whole number: a long one must not wrap into range.
        errno = 0;
        unsigned long long choice = strtoull(line, nullptr, 10);
        if (errno == ERANGE || choice == 0 || choice > count) continue;
        return (int)choice;
    }
}

char* GetPasswdFromTerminal(const char* prompt) { return getpass(prompt ? prompt : ""); }

int GetPasswdFromTerminalEx(const char* prompt, char* buffer, size_t bufferSize) {
    if (!buffer || bufferSize == 0) return -1;
    memset(buffer, 0, bufferSize);
    struct termios saved;
    bool haveAttrs = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (!haveAttrs) {
        ZEL_LOG(0, "%s: Failed to get terminal attributes (%d).\n", __func__, errno);
    } else {
        struct termios quiet = saved;
        quiet.c_lflag &= ~ECHO;
        quiet.c_lflag |= ECHONL;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
            ZEL_LOG(0, "%s: Failed to set terminal attributes (%d).\n", __func__, errno);
        }
    }
    if (prompt) {
        fputs(prompt, stdout);
        fflush(stdout);
    }
    int rc = 0;
    if (bufferSize < 2 || !fgets(buffer, (int)bufferSize - 1, stdin)) {
        ZEL_LOG(0, "%s: Failed to get password (%d).\n", __func__, errno);
        rc = -2;
    } else {
        size_t len = strlen(buffer);
        if (len && buffer[len - 1] == '\n') buffer[len - 1] = '\0';
    }
    if (haveAttrs && tcsetattr(STDIN_FILENO, TCSANOW, &saved) != 0) {
        ZEL_LOG(0, "%s: Failed to recover terminal attributes (%d).\n", __func__, errno);
    }
    return rc;
}

int get_debug_internal_flag(void) { return getenv("DEBUG_USE_INTERNAL") ? 1 : 0; }

}  // extern "C"

namespace {
std::string gCachedString;
INT32 gCachedInt32 = -1;
}  // namespace

std::string CacheString() { return gCachedString; }

std::string CacheString(const std::string& newStr) {
    gCachedString = newStr;
    return gCachedString;
}

INT32 CacheInt32() { return gCachedInt32; }

INT32 CacheInt32(INT32 newInt) {
    gCachedInt32 = newInt;
    return gCachedInt32;
}
