// Compression of single clusters as qcow2 stores them: raw deflate streams
// with a 4 KiB window (zlib).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace zelstore {

class Deflater {
public:
    // level: zlib level 1 (fast) to 9 (small); values outside are clamped.
    explicit Deflater(int level);
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses in into out (capacity outSize). The compressed length, or 0
    // when the result would not be smaller than outSize (store the cluster
    // uncompressed then), or -1 when zlib failed.
    long Compress(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize);

private:
    struct State;
    std::unique_ptr<State> state_;
};

class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Decompresses one cluster: exactly outSize bytes must come out of in
    // (bytes after the stream are ignored). 0, or -1 for a damaged stream.
    int Decompress(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zelstore
