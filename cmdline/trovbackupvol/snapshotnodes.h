// The snapshot block-device nodes ("/dev/trovssbd<minor>") that the program
// makes for the driver's snapshots. Each is removed again when its snapshot
// is released, on every path (a take that fails after the node was made
// too): left behind, a node names whatever block device later takes that
// number. Start-up removes the nodes an earlier run left (a run that was
// killed).
#pragma once

#include <sys/types.h>

#include <string>

// Makes the node of the snapshot of source at path: a block device of rdev,
// root's alone (0600), which is how the program marks the nodes it makes.
// A node of rdev already there is taken over; anything else at the name (a
// link, a file, another device) is replaced. 0, or the errno of the failure.
int MakeSnapshotNode(const std::string& source, const std::string& path, dev_t rdev);

// Removes the node made for source's snapshot, when the name still holds
// that very node; nothing when none was made.
void RemoveSnapshotNode(const std::string& source);

// Removes what an earlier run left under the prefix ("/dev/trovssbd"):
// every node named prefix and a number that is a block device of root's
// with mode 0600 (as the program makes them) and is not the device of a
// mounted file system. The number removed.
int RemoveStaleSnapshotNodes(const std::string& prefix);
