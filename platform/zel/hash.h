// Hashes of the engine stand-in.
#pragma once

#include <string>

namespace zel {

// The hash the engine records for a session password: 64 hexadecimal
// digits (SHA-256 of the password in the engine's own domain).
std::string SessionPasswordHash(const std::string& password);

}  // namespace zel
