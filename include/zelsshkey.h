// Per-job SSH key files under the server directory (GetDUDEVorDir()):
// "configfiles/<job>-server_pub.key", "-server_pri.key", "-key.pass" (the
// encrypted passphrase, trovencpasswd's form) and "-key.user", with a common
// set without the "<job>-" prefix for jobs that have none; and key pairs
// made with ssh-keygen under "data/job/<uuid>/". Job names are letters,
// digits, '-', '_' and '.' (never ".."); uuids letters, digits and '-'.
#pragma once

#include "zel_export.h"

typedef struct _tag_st_sshkey {
    char keypublic[4096];   // path of the public key ("" when there is none)
    char keyprivate[4096];  // path of the private key
    char keypasswd[129];    // the passphrase in clear
    char keyuser[129];      // the user name for the key
} st_sshkey_info, *pst_sshkey_info;

// Decrypts the first line of file into passphrase, a buffer of len bytes
// (never written beyond). 0 also when the file is not readable (passphrase
// untouched); -1 when it cannot be read or is not a passphrase; the
// decryption's result when that fails (passphrase empty).
ZEL_API int GetSSHKeyPassphrase(const char* file, char* passphrase, int len);

ZEL_BEGIN_C

// The first line of file (trailing blanks cut) into user, len bytes. 0, or -1.
ZEL_API int GetSSHKeyUser(const char* file, char* user, int len);
// The key files of job target (null or empty: the common ones; a job without
// a private key of its own gets the common ones). 0, or -1 when there is no
// private key or the name is not acceptable.
ZEL_API int GetSSHKey(char* target, pst_sshkey_info pkey);
// Makes an RSA key pair for job uuid with ssh-keygen (the passphrase is typed
// on its terminal, never put on a command line) unless both files exist.
// 0 with pkey filled; otherwise ssh-keygen's result or -1, and the files it
// made are removed. An existing key file without its pair is refused and
// left alone. A passphrase that the terminal would not take as it is (a
// control character or DEL) or that the record cannot hold (more than 128
// characters) is refused with -1: the key always opens with exactly the
// passphrase recorded in keypasswd.
ZEL_API int GenerateSSHKey(const char* uuid, const char* passphrase, pst_sshkey_info pkey);

ZEL_END_C
