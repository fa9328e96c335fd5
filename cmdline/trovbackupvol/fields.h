// Fixed-size text fields of the records the program fills (job monitor,
// engine options, parameter record).
#pragma once

#include <string.h>

// Copies text into field (size bytes): at most size - 1 characters, always
// terminated; a null text leaves the field empty.
inline void CopyField(char* field, size_t size, const char* text) {
    const size_t n = text ? strnlen(text, size - 1) : 0;
    if (n) memcpy(field, text, n);
    field[n] = '\0';
}

template <size_t N>
inline void CopyField(char (&field)[N], const char* text) {
    CopyField(field, N, text);
}
