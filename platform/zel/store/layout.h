// Layout of a destination as this engine keeps it:
//
//   <root>/<node>/                      node directory
//     S0000000001/ ...                  recovery points (formats 3 to 5: in
//                                       <node>/ZIzire/)
//     zel.recoverysets                  names of the recovery points that
//                                       start the node's recovery sets
//     zel.recoverysets.cfg, zel.nodesize, zel.sessions.cfg
//   <recovery point>/
//     zel.rp                            state (open, saved, closed) and the
//                                       job's settings
//     zel.rpconfig                      272-byte configuration (when saved)
//     zel.settings, zel.volumes         saved settings and volume list
//     <image>.qcow2                     a volume image (".part" while written)
//     <image>.image                     the image's state and identity
//     <image>.index, <image>.bitmap     its index record and used-block bitmap
//     <image>.sums                      checksums of the clusters it stores
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "store/keyvalue.h"

namespace zelstore {

// Output formats whose recovery points lie in "ZIzire" and whose images are
// named by a checksum.
bool IsServerLayout(int format);

// "S" and ten digits.
bool ParseRecoveryPointEntry(const std::string& entry, uint32_t* number);
std::string RecoveryPointEntry(uint32_t number);
// The recovery point's name as the engine reports it ("ZIzire/S..." for
// server layouts).
std::string RecoveryPointName(int format, uint32_t number);
// The directory of recovery points of a node directory.
std::string SessionDirectory(const std::string& nodeDir, int format);

struct RecoveryPointRef {
    uint32_t number = 0;
    std::string entry;  // "S0000000001"
    std::string path;   // session directory + "/" + entry
};
// Recovery points of a session directory, by number. 0, or an errno value.
int ListRecoveryPoints(const std::string& sessionDir, std::vector<RecoveryPointRef>& points);

// File names in a recovery point.
extern const char kStateFile[];
extern const char kConfigFile[];
extern const char kSettingsFile[];
extern const char kVolumesFile[];
extern const char kRecoverySetsFile[];
extern const char kRecoverySetsConfigFile[];
extern const char kNodeSizeFile[];
extern const char kSessionsConfigFile[];

std::string ImagePath(const std::string& rpDir, const std::string& name);         // .qcow2
std::string ImagePartPath(const std::string& rpDir, const std::string& name);     // .qcow2.part
std::string ImageInfoPath(const std::string& rpDir, const std::string& name);     // .image
std::string ImageIndexPath(const std::string& rpDir, const std::string& name);    // .index
std::string ImageBitmapPath(const std::string& rpDir, const std::string& name);   // .bitmap
std::string ImageSumsPath(const std::string& rpDir, const std::string& name);     // .sums

enum class PointState { Open, Saved, Closed, Unknown };
const char* PointStateText(PointState state);

// zel.rp
struct PointInfo {
    PointState state = PointState::Unknown;
    std::string name;
    std::string node;
    std::string nodeUUID;
    int format = 2;
    uint64_t created = 0;
    std::string passwordHash;  // hash of the session password, or empty
    std::string algorithm;
    uint32_t compressLevel = 0;
};
int ReadPointInfo(const std::string& rpDir, PointInfo& info);
int WritePointInfo(const std::string& rpDir, const PointInfo& info);
// A recovery point is complete once closed.
bool IsCompletePoint(const std::string& rpDir);

// Removes a recovery point: first renamed out of the recovery points in one
// step (so no reader ever sees half of it), then deleted. 0, or errno.
int RemovePoint(const std::string& rpDir);
// Removes what removals that died half-way left in a session directory.
void RemoveLeftovers(const std::string& sessionDir);

enum class ImageState { Open, Failed, Good, Unknown };
const char* ImageStateText(ImageState state);

// <image>.image
struct ImageInfo {
    std::string name;
    ImageState state = ImageState::Unknown;
    uint8_t volumeId[16] = {};
    uint8_t session[16] = {};
    uint64_t capacity = 0;
    bool full = true;
    bool compressed = false;
    std::string parent;            // the parent image, relative to the image's directory
    std::string parentPoint;       // the parent's recovery point entry
    uint64_t created = 0;
    bool hasIndex = false;
    bool hasSums = false;          // checksums of its clusters beside it
};
KeyValues ImageInfoValues(const ImageInfo& info);
int ReadImageInfo(const std::string& rpDir, const std::string& name, ImageInfo& info);
int WriteImageInfo(const std::string& rpDir, const ImageInfo& info);
// The images described in a recovery point (any state), by name. A
// description that cannot be read or is damaged is left out; *unreadable,
// when given, receives its image name and the error code.
int ListImages(const std::string& rpDir, std::vector<ImageInfo>& images,
               std::vector<std::pair<std::string, int>>* unreadable = nullptr);

}  // namespace zelstore
