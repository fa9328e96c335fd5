// trovencpasswd: encrypts a password the way job scripts carry it.
//
//   trovencpasswd < file          the first line of standard input
//   trovencpasswd                 asks on the terminal, without echo
//
// Prints the encrypted text, one line, to standard output. The key is built
// into the program: the text keeps the password out of plain sight in a
// job script, it does not protect it from anyone who can run the program.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "zelencrypt.h"
#include "zeltext.h"

namespace {

// The longest password a job-script field can take back (128-byte fields,
// one byte for the terminator and one kept back by the decryption).
constexpr size_t kMaxPassword = 127;

int Usage(const char* self) {
    fprintf(stderr,
            "usage: %s\n"
            "Reads a password (the first line of standard input, or from the terminal\n"
            "without echo) and prints its encrypted form for a job script.\n",
            self);
    return 1;
}

bool ReadPassword(std::string& password) {
    if (isatty(STDIN_FILENO)) {
        char buffer[1024];
        if (GetPasswdFromTerminalEx("Password: ", buffer, sizeof buffer) != 0) return false;
        password = buffer;
        explicit_bzero(buffer, sizeof buffer);
        return true;
    }
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return false;
    // One line; its line break is not part of the password.
    if (!input.empty() && input.back() == '\n') input.pop_back();
    if (!input.empty() && input.back() == '\r') input.pop_back();
    password.swap(input);
    explicit_bzero(input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 1) return Usage(argv[0]);

    std::string password;
    if (!ReadPassword(password)) {
        fprintf(stderr, "%s: cannot read the password.\n", argv[0]);
        return 1;
    }
    const char* problem = nullptr;
    if (password.empty()) {
        problem = "the password is empty";
    } else if (password.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        problem = "the password must be one line of text";
    } else if (password.size() > kMaxPassword) {
        problem = "the password is longer than 127 bytes";
    }
    if (problem) {
        fprintf(stderr, "%s: %s.\n", argv[0], problem);
        return 1;
    }

    std::vector<char> text(4096);
    int length = static_cast<int>(text.size());
    int rc = EncryptString(password.data(), static_cast<int>(password.size()), text.data(), &length);
    explicit_bzero(password.data(), password.size());
    if (rc != 0) {
        fprintf(stderr, "%s: encryption failed (%d).\n", argv[0], rc);
        return 2;
    }
    printf("%s\n", text.data());
    return fflush(stdout) == 0 ? 0 : 2;
}
