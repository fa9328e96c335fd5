// The job-monitor record as the readers of other builds see it: every field
// by its documented offset and size, the values the test writer puts there,
// and a dump of a segment read by offsets alone (no structure of this
// build), so that a writer and a reader of different builds can be compared.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace monitortest {

constexpr size_t kSize = 4245946;
constexpr size_t kVolumeBase = 9338;
constexpr size_t kVolumeSize = 16549;
constexpr int kMaxVolumes = 256;

// kind: 'u' unsigned little-endian integer of size bytes, 'i' signed 32-bit,
// 't' a text within size bytes, 'b' bytes.
struct Field {
    std::string name;
    size_t offset;
    size_t size;
    char kind;
};

inline std::vector<Field> ScalarFields() {
    return {
        {"ulSessionID", 0, 4, 'u'},          {"ulFlags", 4, 4, 'u'},
        {"ulJobPhase", 8, 4, 'u'},           {"ulJobStatus", 12, 4, 'u'},
        {"ulJobType", 16, 4, 'u'},           {"ulJobMethod", 20, 4, 'u'},
        {"ulVolMethod", 24, 4, 'u'},         {"ulEstBytesJob", 28, 8, 'u'},
        {"ulXferBytesJob", 36, 8, 'u'},      {"ulEstBytesDisk", 44, 8, 'u'},
        {"ulXferBytesDisk", 52, 8, 'u'},     {"wszDiskName", 60, 256, 't'},
        {"ulBackupStartTime", 316, 8, 'u'},  {"ulElapsedTime", 324, 4, 'u'},
        {"usJobStatus", 328, 2, 'u'},        {"usJobType", 330, 2, 'u'},
        {"ulRPBackupVolsStartTime", 332, 8, 'u'}, {"ulRPProcessed_data", 340, 8, 'u'},
        {"bootVolExistFlag", 348, 1, 'u'},   {"bootVolBackupFlag", 349, 1, 'u'},
        {"rootVolBackupFlag", 350, 1, 'u'},  {"jobType", 351, 1, 'u'},
        {"compressLevel", 352, 4, 'u'},      {"hashLen", 356, 4, 'u'},
        {"algo", 360, 128, 't'},             {"hash", 488, 128, 'b'},
        {"backupTime", 616, 4, 'u'},         {"session_location", 620, 4097, 't'},
        {"destination", 4717, 4097, 't'},    {"ullEstimatedSessionSize", 8814, 8, 'u'},
        {"reserve", 8822, 512, 'b'},         {"vol_num", 9334, 4, 'u'},
        {"processed_data_w", 4245882, 8, 'u'}, {"throughput_w", 4245890, 4, 'u'},
        {"ullProcessDataElapsedTime", 4245894, 8, 'u'}, {"ctlCommand", 4245902, 4, 'u'},
        {"DedupFlag", 4245906, 4, 'i'},      {"DataIsValid", 4245910, 4, 'i'},
        {"TotalDataSize", 4245914, 8, 'u'},  {"UniqueDataSize", 4245922, 8, 'u'},
        {"CompressedDataSize", 4245930, 8, 'u'}, {"MetaDataSize", 4245938, 8, 'u'},
    };
}

// The fields of volume entry i: the three texts the job monitor's
// initialisation writes and the rest of the entry, which it never writes.
inline std::vector<Field> VolumeFields(int i) {
    const size_t base = kVolumeBase + kVolumeSize * static_cast<size_t>(i);
    const std::string p = "vol[" + std::to_string(i) + "].";
    return {{p + "volumeName", base, 4097, 't'},
            {p + "volumeFstype", base + 4097, 129, 't'},
            {p + "volumeDevice", base + 4226, 4097, 't'},
            {p + "rest", base + 8323, kVolumeSize - 8323, 'b'}};
}

// A distinct value for an integer field: every byte of the field is used
// (64-bit values lie above 2^32).
inline uint64_t IntValue(const std::string& name, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    uint64_t v = h | 0x8080808080808080ull;  // no zero byte anywhere
    if (size < 8) v &= (1ull << (8 * size)) - 1;
    return v;
}

// A text filling its field: size - 1 characters after a name-specific
// start, so that each field's text is its own.
inline std::string TextValue(const std::string& name, size_t size) {
    std::string text = name + ":";
    while (text.size() < size - 1) text += static_cast<char>('a' + text.size() % 26);
    text.resize(size - 1);
    return text;
}

inline uint64_t Fnv(const unsigned char* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

inline std::string DumpField(const unsigned char* base, const Field& f) {
    const unsigned char* p = base + f.offset;
    char line[256];
    if (f.kind == 'u') {
        uint64_t v = 0;
        for (size_t i = 0; i < f.size; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
        snprintf(line, sizeof line, "%s=%llu", f.name.c_str(), static_cast<unsigned long long>(v));
    } else if (f.kind == 'i') {
        uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        snprintf(line, sizeof line, "%s=%d", f.name.c_str(), static_cast<int32_t>(u));
    } else if (f.kind == 't') {
        const size_t len = strnlen(reinterpret_cast<const char*>(p), f.size);
        snprintf(line, sizeof line, "%s=%zu:%016llx%s", f.name.c_str(), len,
                 static_cast<unsigned long long>(Fnv(p, len)), len == f.size ? " UNTERMINATED" : "");
    } else {
        snprintf(line, sizeof line, "%s=%016llx", f.name.c_str(), static_cast<unsigned long long>(Fnv(p, f.size)));
    }
    return line;
}

// Every field of a segment, read by offsets, one line each; the first
// volumes entries.
inline std::string Dump(const unsigned char* base, int volumes) {
    std::string out;
    for (const Field& f : ScalarFields()) out += DumpField(base, f) + "\n";
    for (int i = 0; i < volumes; ++i) {
        for (const Field& f : VolumeFields(i)) out += DumpField(base, f) + "\n";
    }
    return out;
}

// The segment the test writer leaves: the texts and integers above in every
// field, zero where nothing writes (reserve, the volume entries' rest), and
// vol_num volumes.
inline std::vector<unsigned char> ExpectedImage(int volumes) {
    std::vector<unsigned char> image(kSize, 0);
    auto put = [&](const Field& f) {
        if (f.kind == 'u' || f.kind == 'i') {
            uint64_t v = f.name == "vol_num" ? static_cast<uint64_t>(volumes) : IntValue(f.name, f.size);
            for (size_t i = 0; i < f.size; ++i) image[f.offset + i] = static_cast<unsigned char>(v >> (8 * i));
        } else if (f.kind == 't') {
            const std::string t = TextValue(f.name, f.size);
            memcpy(image.data() + f.offset, t.data(), t.size());
        } else if (f.name == "hash") {
            for (size_t i = 0; i < f.size; ++i) image[f.offset + i] = static_cast<unsigned char>(0x80 + i);
        }
    };
    for (const Field& f : ScalarFields()) put(f);
    for (int i = 0; i < volumes; ++i) {
        for (const Field& f : VolumeFields(i)) put(f);
    }
    return image;
}

}  // namespace monitortest
