/* Interface of the crypto library libmorwen: encryption handles made from a
 * passphrase, string and buffer encryption over them, hashes and algorithm
 * names.
 *
 * Conventions:
 *  - Every call returns MORWEN_OK (0) or a negative MORWEN_E_* code.
 *  - Output lengths are in/out: in, the size of the output buffer; out, the
 *    bytes written (for texts without the terminator). When the buffer is too
 *    small the call fails with MORWEN_E_SMALL and the length receives the
 *    size that is needed.
 *  - Encrypted strings are one printable line of text (no blanks, no line
 *    breaks), written with a terminator. Decrypted strings are written with a
 *    terminator after the plain bytes, so they need one byte more than the
 *    plain text; a failed decryption leaves an empty text when the buffer has
 *    room for one byte.
 *  - A handle is used by one kind of call only: handles of ZELInitEncryption
 *    by the ZEL... calls, handles of QMPKIInitEncryption by the QMPKI...Ex
 *    calls; each kind ends with its own term call.
 */
#ifndef MORWEN_H
#define MORWEN_H

#ifdef __cplusplus
extern "C" {
#endif

#define MORWEN_API __attribute__((visibility("default")))

typedef void* MORWEN_HANDLE;

/* Algorithms of a handle. */
#define MORWEN_ALGO_PASSPHRASE 8    /* passphrase given as bytes */
#define MORWEN_ALGO_UTF16 10        /* passphrase given as UTF-16LE text */

/* Hash types of QMPKIGenerateHash. */
#define MORWEN_HASH_MD5 2           /* 16-byte digest */

/* Encryption algorithm ids of the algorithm-name calls. */
#define MORWEN_ENC_AES128 0x10001
#define MORWEN_ENC_AES192 0x10002
#define MORWEN_ENC_AES256 0x10003

/* Results. */
#define MORWEN_OK 0
#define MORWEN_E_PARAM (-1)    /* missing or invalid argument */
#define MORWEN_E_HANDLE (-2)   /* not a live handle of the right kind */
#define MORWEN_E_ALGO (-3)     /* unknown algorithm or hash type */
#define MORWEN_E_SMALL (-4)    /* output buffer too small */
#define MORWEN_E_FORMAT (-5)   /* not an encrypted text or buffer of this library */
#define MORWEN_E_AUTH (-6)     /* wrong key or damaged data */
#define MORWEN_E_CRYPTO (-7)   /* the cipher or the random source failed */
#define MORWEN_E_NOMEM (-8)

/* Size of the encrypted text of n plain bytes, terminator included. */
#define MORWEN_TEXT_SIZE(n) (4 + 4 * (((n) + 28 + 2) / 3) + 1)
/* Size of the encrypted buffer of n plain bytes. */
#define MORWEN_BUFFER_SIZE(n) ((n) + 29)

MORWEN_API int ZELInitEncryption(const void* passphrase, int length, int algorithm,
                                 MORWEN_HANDLE* handle);
MORWEN_API int ZELTermEncryption(MORWEN_HANDLE handle);
MORWEN_API int ZELEncryptString(MORWEN_HANDLE handle, const char* in, int inLen, char* out,
                                int* outLen);
MORWEN_API int ZELDecryptString(MORWEN_HANDLE handle, const char* in, int inLen, char* out,
                                int* outLen);
MORWEN_API int ZELEncryptBuffer(MORWEN_HANDLE handle, const char* in, int inLen, char* out,
                                int* outLen);
MORWEN_API int ZELDecryptBuffer(MORWEN_HANDLE handle, const char* in, int inLen, char* out,
                                int* outLen);

MORWEN_API int QMPKIInitEncryption(const void* passphrase, int length, int algorithm,
                                   MORWEN_HANDLE* handle);
MORWEN_API int QMPKITermEncryption(MORWEN_HANDLE handle);
MORWEN_API int QMPKIEncryptStringEx(MORWEN_HANDLE handle, const void* in, int inLen, char* out,
                                    int* outLen);
MORWEN_API int QMPKIDecryptStringEx(MORWEN_HANDLE handle, const char* in, int inLen, void* out,
                                    int* outLen);

MORWEN_API int QMPKIGenerateHash(int hashType, const void* data, int length, unsigned char* out,
                                 int* outLen);

/* The algorithm id used when a job names none, and the name of an id
 * ("AES128", "AES192", "AES256"; null for an unknown id). */
MORWEN_API int ZELGetDefaultEncryptAlgo(void);
MORWEN_API const char* ZELGetEncryptAlgoName(int algo);

#ifdef __cplusplus
}
#endif

#endif /* MORWEN_H */
