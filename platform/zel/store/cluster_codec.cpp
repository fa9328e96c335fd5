// Raw deflate of clusters.

#include "store/cluster_codec.h"

#include <string.h>
#include <zlib.h>

#include "store/qcow2_format.h"

namespace zelstore {

struct Deflater::State {
    z_stream stream{};
    bool ready = false;
};

Deflater::Deflater(int level) : state_(std::make_unique<State>()) {
    if (level < 1) level = 1;
    if (level > 9) level = 9;
    state_->ready = deflateInit2(&state_->stream, level, Z_DEFLATED, qcow2::kDeflateWindowBits, 9,
                                 Z_DEFAULT_STRATEGY) == Z_OK;
}

Deflater::~Deflater() {
    if (state_->ready) deflateEnd(&state_->stream);
}

long Deflater::Compress(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize) {
    if (!state_->ready) return -1;
    z_stream& s = state_->stream;
    if (deflateReset(&s) != Z_OK) return -1;
    s.next_in = const_cast<Bytef*>(in);
    s.avail_in = static_cast<uInt>(inSize);
    s.next_out = out;
    s.avail_out = static_cast<uInt>(outSize);
    int rc = deflate(&s, Z_FINISH);
    if (rc == Z_STREAM_END) return static_cast<long>(outSize - s.avail_out);
    if (rc == Z_OK || rc == Z_BUF_ERROR) return 0;  // does not fit
    return -1;
}

struct Inflater::State {
    z_stream stream{};
    bool ready = false;
};

Inflater::Inflater() : state_(std::make_unique<State>()) {
    // The widest window decodes streams of any narrower one.
    state_->ready = inflateInit2(&state_->stream, -15) == Z_OK;
}

Inflater::~Inflater() {
    if (state_->ready) inflateEnd(&state_->stream);
}

int Inflater::Decompress(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize) {
    if (!state_->ready) return -1;
    z_stream& s = state_->stream;
    if (inflateReset(&s) != Z_OK) return -1;
    s.next_in = const_cast<Bytef*>(in);
    s.avail_in = static_cast<uInt>(inSize);
    s.next_out = out;
    s.avail_out = static_cast<uInt>(outSize);
    int rc = inflate(&s, Z_FINISH);
    if (s.avail_out != 0) return -1;
    if (rc == Z_STREAM_END || rc == Z_OK || rc == Z_BUF_ERROR) return 0;
    return -1;
}

}  // namespace zelstore
