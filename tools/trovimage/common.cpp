// Messages, sizes, image lookup and the progress bar of trovimage.

#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "store/files.h"
#include "imagetool.h"

namespace trovimage {

void Problem(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("trovimage: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

std::string HumanSize(uint64_t bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char buf[32];
    snprintf(buf, sizeof buf, unit ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return buf;
}

bool FindImage(const std::string& pointDir, const std::string& which, zelstore::ImageInfo* info) {
    std::string name = zelstore::BaseName(which);
    for (const char* suffix : {".qcow2", ".image"}) {
        std::string s = suffix;
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0)
            name.resize(name.size() - s.size());
    }
    if (zelstore::ReadImageInfo(pointDir, name, *info) != 0) {
        Problem("%s: no image %s", pointDir.c_str(), which.c_str());
        return false;
    }
    if (info->state != zelstore::ImageState::Good) {
        Problem("%s: image %s is %s, not complete", pointDir.c_str(), name.c_str(),
                zelstore::ImageStateText(info->state));
        return false;
    }
    return true;
}

static int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Progress::Progress(const char* what, uint64_t total)
    : what_(what), total_(total ? total : 1), shown_(isatty(STDERR_FILENO) != 0) {}

Progress::~Progress() {
    if (shown_ && lastDraw_) Draw(true);
}

void Progress::Advance(uint64_t done) {
    done_ = done;
    if (!shown_) return;
    int64_t now = NowMs();
    if (now - lastDraw_ < 100) return;
    lastDraw_ = now;
    Draw(false);
}

void Progress::Draw(bool final) {
    const int width = 30;
    uint64_t done = done_ > total_ ? total_ : done_;
    int filled = static_cast<int>(done * width / total_);
    fprintf(stderr, "\r%s [%.*s%*s] %3d%% %s / %s", what_.c_str(), filled, "##############################",
            width - filled, "", static_cast<int>(done * 100 / total_), HumanSize(done).c_str(),
            HumanSize(total_).c_str());
    if (final) fputc('\n', stderr);
    fflush(stderr);
}

}  // namespace trovimage
