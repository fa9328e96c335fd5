// The image tool: what its commands share.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "store/layout.h"

namespace trovimage {

int List(const std::string& destination);
int Restore(const std::string& point, const std::string& image, const std::string& out);
int Verify(const std::string& point);

// Messages of the tool: results on standard output, problems on standard
// error with the program's name.
void Problem(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "12.3 GiB".
std::string HumanSize(uint64_t bytes);

// The image of a recovery point named by its image name, its file name or
// its path; false with a message when it is none of its good images.
bool FindImage(const std::string& pointDir, const std::string& which, zelstore::ImageInfo* info);

// A progress bar on standard error while it is a terminal.
class Progress {
public:
    Progress(const char* what, uint64_t total);
    ~Progress();
    void Advance(uint64_t done);

private:
    void Draw(bool final);

    std::string what_;
    uint64_t total_;
    uint64_t done_ = 0;
    bool shown_;
    int64_t lastDraw_ = 0;
};

}  // namespace trovimage
