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

// The state of the recovery point given (as the user named it) at dir (its
// real path); false with a message when there is none or it cannot be read.
bool ReadPoint(const std::string& given, const std::string& dir, zelstore::PointInfo* info);

// The image of a recovery point named by its image name, its file name or
// its path; false with a message when it is none of its good images.
bool FindImage(const std::string& pointDir, const std::string& which, zelstore::ImageInfo* info);

// A progress bar on standard error while it is a terminal: redrawn in place
// at most ten times a second, each drawing as wide as the widest before it
// so that nothing of an earlier one stays on the line. Finish() draws it at
// 100 % and ends its line, before the result is printed; a bar that goes
// away unfinished (a failure) ends its line where it stood. A problem
// printed meanwhile (Problem) takes the bar's line, and the bar comes back
// on the next one.
class Progress {
public:
    Progress(const char* what, uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Advance(uint64_t done);
    void Finish();

private:
    friend void Problem(const char* fmt, ...);
    void Draw();
    void End();
    void Erase();

    std::string what_;
    uint64_t total_;
    uint64_t done_ = 0;
    bool shown_;
    bool onLine_ = false;  // a drawing stands on the current line
    size_t width_ = 0;     // of the widest drawing on this line
    int64_t lastDraw_ = 0;
};

}  // namespace trovimage
