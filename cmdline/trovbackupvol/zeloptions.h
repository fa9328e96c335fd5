// The engine option block of a job: output format, compression, encryption
// and a de-duplicating data store's hash key, built once after the
// destination is mounted and handed to the engine and to the parent
// recovery point's access (see EngineOptionBlock), and the session key file
// written from it.
#pragma once

#include "libzel.h"
#include "zelutil.h"

// Builds *opt from g_backupvol_param; *TROVFormatFlag becomes 1 when the
// block holds compression or crypt options, else 0 (asynchronous writing is
// keyed on it). mountPoint is the destination's mount point (may be empty).
// For a data store with a password, the data store's hash key (from
// "RPSDS.KF.x509", else "RPSDS.KF" under the mount point) replaces the
// password in zel.data_store.data_store_pwd as UTF-8 text. 0, or -1 (what
// was allocated stays in the block for free_zel_option).
int create_zel_option(char* mountPoint, s_zel_options_* opt, int* TROVFormatFlag);

// The block as the engine connection and the parent recovery point's
// access get it: the block whenever it holds compression or crypt options
// (TROVFormatFlag set) or the job's format is not the plain session's (2),
// else none. An engine handed no block cannot know that a job writes to a
// data store or an advanced session, and would store the recovery points
// where the job does not look for its parent (every incremental made full).
s_zel_options_* EngineOptionBlock(s_zel_options_& opt, int TROVFormatFlag);

// Frees the block's compression and crypt options; the block keeps no
// pointer to them.
void free_zel_option(s_zel_options_* opt);

// Writes the session key file "TROVSess.KF" into target_path from the
// block's crypt options: the data store's hash key, else the session
// password in UCS-2LE, sealed with the session password. 0 when written or
// when there is nothing to write (no crypt options, neither key nor
// password); -1 when the password does not convert; else SaveKeyFile's
// result.
int save_session_key_file(const s_zel_options_* opt, const char* target_path);
