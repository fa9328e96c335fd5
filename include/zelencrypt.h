// Encryption facade over the crypto library (morwen.h): two process-wide
// handles made on first use from passphrases built into the library, string
// and buffer encryption over them, hashes, AES algorithm names and types,
// hexadecimal texts and the node identity.
//
// Results: 0 for success; failures are negative (a positive result of the
// crypto library is reported as -1), logged at level 0.
#pragma once

#include <string>

#include "zel_export.h"

// The passphrase of the first handle: 16 bytes into pass (no terminator).
// 0, or -1 when size is below 16.
ZEL_API int initPhase0(char* pass, int size);
// codeSize bytes of code unmasked into pass. 0, or -1 when size is below
// codeSize or codeSize is above 48.
ZEL_API int initPhase0Ex(const unsigned char* code, int codeSize, char* pass, int size);
// Create the first / second handle unless it exists; a failure is logged and
// the next use tries again.
ZEL_API void initEncLib();
ZEL_API void initEncLibEx();
// Ends both handles (also run when the library is unloaded).
ZEL_API void exitEncLib();

ZEL_BEGIN_C

// First handle. *outLen goes in as the size of out. The string functions
// always leave a terminated text within that size (an empty one on failure)
// and report the text's length back in *outLen.
ZEL_API int EncryptString(const char* in, int inLen, char* out, int* outLen);
ZEL_API int DecryptString(const char* in, int inLen, char* out, int* outLen);
ZEL_API int EncryptBuffer(const char* in, int inLen, char* out, int* outLen);
ZEL_API int DecryptBuffer(const char* in, int inLen, char* out, int* outLen);

// Second handle, for UTF-16LE texts; same rules as the string functions
// above.
ZEL_API int EncryptString2(const char* in, int inLen, char* out, int* outLen);
ZEL_API int DecryptString2(const char* in, int inLen, char* out, int* outLen);

// UTF-8 text in and out, UTF-16LE (UCS-2) inside, over the second handle.
// encryptStr / plainStr receive the result only on success.
ZEL_API int QZEncryptStr(std::string& encryptStr, const std::string& plainStr);
ZEL_API int QZDecryptStr(std::string& plainStr, const std::string& encryptStr);

// Hash of the UTF-16LE form of input, terminator included; *output_length
// goes in as the size of output (at least 16) and comes back as the digest
// length. -6 for invalid arguments.
ZEL_API int QMPKIGenerateHashUtf16(int hashType, const char* input, unsigned char* output,
                                   int* output_length);

// "AES-128"/"AES128" 0x10001, "AES-192"/"AES192" 0x10002, "AES-256"/"AES256"
// 0x10003 (any case); 0 otherwise.
ZEL_API int QMPKIGetEncType(const char* encAlgoName);
// The name of an encryption type ("AES128", "AES192", "AES256") into
// algoName, which needs 7 bytes. 0 (nothing written for type 0), or -1.
ZEL_API int QMPKIGetEncAlgoName(int encType, char* algoName, int algoNameSize);

// Lowercase hexadecimal text of a buffer (strSize at least 2 * bufSize + 1).
ZEL_API int BinaryToHexString(const unsigned char* buffer, int bufSize, char* str, int strSize);
// Bytes of a hexadecimal text, two digits a byte (a last single digit makes
// a byte of its own).
ZEL_API int HexStringToBinary(const char* str, unsigned char* buffer, int bufSize);

// The MD5 digest of nodeStr written as GUID text (36 characters) into
// outBuf, which needs 37 bytes.
ZEL_API int GenerateNodeUUID(const char* nodeStr, char* outBuf, int bufSize);

ZEL_END_C
