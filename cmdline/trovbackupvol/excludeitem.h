// The shape of one exclude-files item, shared by the exclusion lists and
// the deletion inside the snapshot.
//
// Name-list form "<dir>/(<names>)": the item ends with ')' and its last '('
// directly follows a '/'; <dir> is everything before that '/' ("/" when the
// item begins with "/("), <names> the '|'-separated name patterns between
// the last '(' and the final ')'. Every other item is a path.
#pragma once

#include <string>
#include <vector>

// True for the name-list form, with its directory and name parts.
bool SplitNameListItem(const std::string& item, std::string& dir, std::string& names);

// The components of a path: the texts between '/', empty ones dropped.
std::vector<std::string> PathComponents(const std::string& path);

// True when a component of the path is "." or "..".
bool HasDotComponent(const std::string& path);

// True when the text holds a shell wildcard ('*', '?' or '[').
bool HasWildcard(const std::string& component);

// True when the volume mounted at mountPoint holds path, compared at '/'
// boundaries: path is the mount point, the mount point is "/", or path
// begins with the mount point and a '/'.
bool MountPointHolds(const std::string& mountPoint, const std::string& path);

// True when mountPoint lies at or below the directory part dir of a
// name-list item: dir's components match mountPoint's first components, the
// last one as a shell pattern (a leading '.' matched only by a '.').
bool MountPointUnderDirectory(const std::string& mountPoint, const std::string& dir);
