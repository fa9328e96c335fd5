// Helpers of the engine tests: reproducible data, a raw mirror of what was
// written, qemu-img as the judge, and a small driver of the engine's calls.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "libzel.h"
#include "trovtest.h"

namespace zeltest {

// size bytes of reproducible data: random (incompressible), text-like
// (compressible) or zeros.
enum class Fill { Random, Text, Zero };
std::vector<uint8_t> Data(size_t size, uint32_t seed, Fill fill = Fill::Random);

// A raw file of the image's capacity holding what the test wrote.
class RawMirror {
public:
    RawMirror(const std::string& path, uint64_t capacity);
    void Write(uint64_t offset, const void* data, size_t size);
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// qemu-img check: no errors and no leaks. The output goes to *output.
bool QemuCheckClean(const std::string& image, std::string* output);
// qemu-img compare of a qcow2 image with a raw file.
bool QemuSame(const std::string& image, const std::string& raw, std::string* output);
// qemu-img info --output=json.
std::string QemuInfo(const std::string& image);

// A GUID whose bytes are seed, seed+1, ...
std::vector<UINT8> Guid(uint8_t seed);

// Drives one connection of the engine.
class Engine {
public:
    explicit Engine(const std::string& root, PZELOptions options = nullptr, const char* host = "");
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    ZELHandle handle() const { return handle_; }
    ZELTargetMachineDef& node() { return node_; }
    ZELRecoveryPointDef& point() { return point_; }
    std::string pointDir() const;

    int NewPoint();
    // Creates an image of the disk volumeSeed with session sessionSeed and
    // saves an index for 4 KiB blocks whose bitmap is bitmap, or marks every
    // block used.
    int NewImage(uint8_t volumeSeed, uint8_t sessionSeed, uint64_t capacity, bool full,
                 const std::vector<uint8_t>* bitmap = nullptr);
    int Write(uint64_t offset, const std::vector<uint8_t>& data);
    int CloseImage();
    int SavePoint(const std::string& excludeFiles = "");
    // The image file of disk volumeSeed in the current recovery point.
    std::string ImagePath(uint8_t volumeSeed) const;

private:
    ZELHandle handle_ = nullptr;
    std::string root_;
    ZELTargetMachineDef node_{};
    ZELRecoveryPointDef point_{};
    std::vector<uint8_t> bitmap_;
};

}  // namespace zeltest
