// printf-style formatting into a std::string (not part of any exported
// interface).
#pragma once

#include <string>

namespace trov {

// The formatted text, whatever its length.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace trov
