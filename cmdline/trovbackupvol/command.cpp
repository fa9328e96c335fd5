// Outside programs by argument vector.
#include "command.h"

#include <string.h>

#include "zelcmd.h"
#include "zellog.h"

std::string CommandText(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) {
        if (!text.empty()) text += ' ';
        const bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                "0123456789-_=./:,+@%") == std::string::npos;
        if (plain) {
            text += arg;
            continue;
        }
        text += '\'';
        for (char c : arg) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += '\'';
    }
    return text;
}

int RunProgram(const std::vector<std::string>& argv, bool silent, std::string* output, size_t maxOutput) {
    if (argv.empty()) return -1;
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    std::vector<char> buffer(output ? maxOutput + 1 : 0);
    const int rc = ExecuteProcess(pointers.data(), nullptr, 0, output ? buffer.data() : nullptr,
                                  output ? buffer.size() : 0);
    if (output) output->assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    if (!silent) ZEL_LOG(3, "Execute command [%s] result: %d.\n", CommandText(argv).c_str(), rc);
    return rc;
}
