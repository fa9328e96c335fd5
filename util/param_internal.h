// Helpers shared by the job-parameter parsers (command line, job script,
// post-processing, validation). Internal to the library.
#pragma once

#include <stddef.h>

#include <string>

#include "zel_basic_types.h"
#include "trovcpp/format.h"
#include "zeltext.h"
#include "zelutil.h"

namespace zelparam {

using trov::Format;

// Adds one entry (key, message) to the error map; the message is cut at
// 4,095 characters.
void AddError(const char* key, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Logs the message at level 0 (from file:line) and adds it to the error map
// under key. Returns -1, the answer of a handler that refuses a value.
int RefuseAt(const char* file, int line, const char* key, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define PARAM_REFUSE(key, ...) ::zelparam::RefuseAt(__FILE__, __LINE__, (key), __VA_ARGS__)

// Copies src into a record's text field, cut to the field's capacity.
template <size_t N>
void CopyField(char (&dst)[N], const char* src) {
    exstrncpy(dst, src, N);
}

// A run of decimal digits (non-empty, nothing else) whose value is at most
// max; *out receives it. False for anything else, overflow included.
bool ReadDigits(const char* text, INT64 max, INT64* out);
// The leading decimal number of text as the C library's atoi reads it
// (optional blanks and sign, digits, rest ignored; 0 when there is none),
// clamped to the int range instead of overflowing.
int ReadNumber(const char* text);

// Decrypts an encrypted password into a field of fieldSize bytes, offering
// the decryption `offered` bytes of it (at most fieldSize). 0, or a negative
// value with the whole field zeroed; *length (when given) receives the
// length the decryption reported.
int DecryptInto(const char* value, char* field, int fieldSize, int offered = 0, int* length = nullptr);

// The message of a password that does not decrypt.
extern const char kUndecryptableMessage[];

// True for a program whose name contains "backup" in any letter case.
bool IsBackupProgram(const char* program_name);

// The debug-log name of job jobid: "job-<jobid>-S-<namePart>.log" for the
// programs "trovbackup" and "voviruvizaz", else "trov-job-<jobid>.log".
std::string JobLogName(INT64 jobid, const char* program_name, const char* namePart);
// True when program_name is one whose job log carries a name part.
bool JobLogNamesHost(const char* program_name);

// When host contains ':', the number after the last one becomes *port (with
// *port_enable = 1) and host is cut there.
void SplitHostPort(char* host, unsigned* port, int* port_enable);

}  // namespace zelparam
