// Removing a local directory tree the job made (the boot-recovery
// information gathered before it is copied to the destination), without a
// shell: depth first, symbolic links removed as links and never followed,
// nothing on another file system touched.
#pragma once

// Removes path and everything below it. 0 (also when path does not
// exist), or the error number of the first entry that could not be
// removed (the others are still tried; each failure is logged).
int RemoveLocalTree(const char* path);
