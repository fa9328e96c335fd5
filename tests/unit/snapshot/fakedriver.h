// A recording snapshot driver in place of the control-device seam, for the
// unit tests of the snapshot client: every open, request and close is
// recorded with the bytes of its record (and of the bitmap a readbuf points
// to), and the answers are set by the test.
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "trovctl_def.h"

namespace fakedriver {

struct Request {
    unsigned long code = 0;
    std::vector<uint8_t> record;  // the record as the caller passed it
    std::vector<uint8_t> buffer;  // a readbuf's bitmap as passed
    int answer = 0;               // 0, or the errno given back
    unsigned nr() const { return TROVCTL_IOC_NR(code); }
    // A field of the record, read at offset.
    template <typename T>
    T Field(size_t offset) const {
        T value{};
        if (offset + sizeof(T) <= record.size()) memcpy(&value, record.data() + offset, sizeof(T));
        return value;
    }
};

struct Driver {
    std::vector<Request> requests;
    std::map<unsigned, int> fail;  // request number -> errno, every time
    int open_errno = 0;            // the control device cannot be opened
    volinfo take_answer{};         // what a take writes back (mode, numbers, unit, length)
    volinfo verify_answer{};       // what GET_VERIFYINFO writes back
    std::vector<uint8_t> changed;  // what GET_INCRBITMAP fills in
    std::vector<uint8_t> written;  // what GET_SNAPBITMAP fills in
    int opens = 0, closes = 0;

    void Reset() { *this = Driver(); }
    // The request numbers in order.
    std::vector<unsigned> Numbers() const {
        std::vector<unsigned> out;
        for (const Request& r : requests) out.push_back(r.nr());
        return out;
    }
};

Driver& Fake();

}  // namespace fakedriver
