#include "btrfsfixture.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <regex>
#include <sstream>
#include <stdexcept>

#include "extfixture.h"
#include "trovtest.h"

using trovtest::Quote;

namespace btrfsfixture {
namespace {

std::string DumpTree(const std::string& member, const std::string& tree) {
    return trovtest::ShOutput("btrfs inspect-internal dump-tree -t " + tree + " " + Quote(member) + " 2>/dev/null");
}

uint64_t Number(const std::string& text) { return text.empty() ? 0 : std::stoull(text); }

// crc32c (Castagnoli) of the bytes, as btrfs stores it.
uint32_t Crc32c(const std::string& bytes) {
    uint32_t crc = 0xffffffffu;
    for (char c : bytes) {
        crc ^= (uint8_t)c;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0);
    }
    return crc ^ 0xffffffffu;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The superblock copies btrfs-progs finds on the member.
std::vector<uint64_t> SuperblockCopies(const std::string& member) {
    std::vector<uint64_t> copies;
    for (int i = 0; i < 3; ++i) {
        std::string text = trovtest::ShOutput("btrfs inspect-internal dump-super -s " + std::to_string(i) + " " +
                                              Quote(member) + " 2>/dev/null");
        std::smatch m;
        if (std::regex_search(text, m, std::regex("\nbytenr\\s+(\\d+)")) && Contains(text, "_BHRfS_M [match]")) {
            copies.push_back(std::stoull(m[1]));
        }
    }
    return copies;
}

// The device ranges of one extent on member devid.
void MapExtent(const std::vector<Chunk>& chunks, uint64_t devid, Extent e,
               std::vector<std::pair<uint64_t, uint64_t>>* out) {
    while (e.length > 0) {
        const Chunk* c = nullptr;
        for (const Chunk& chunk : chunks) {
            if (chunk.start <= e.logical && e.logical < chunk.start + chunk.length) c = &chunk;
        }
        if (!c) throw std::runtime_error("no chunk holds " + std::to_string(e.logical));
        uint64_t offset = e.logical - c->start;
        uint64_t piece = std::min(e.length, c->length - offset);
        if (Contains(c->type, "RAID0")) {
            uint64_t unit = offset / c->stripeLen, within = offset % c->stripeLen, n = c->stripes.size();
            piece = std::min(piece, c->stripeLen - within);
            const Chunk::Stripe& s = c->stripes[unit % n];
            if (s.devid == devid) out->push_back({s.offset + (unit / n) * c->stripeLen + within, piece});
        } else if (Contains(c->type, "single") || Contains(c->type, "DUP") || Contains(c->type, "RAID1")) {
            // single: one stripe; DUP and RAID1*: every stripe a whole copy.
            for (const Chunk::Stripe& s : c->stripes) {
                if (s.devid == devid) out->push_back({s.offset + offset, piece});
            }
        } else {
            throw std::runtime_error("no oracle for profile " + c->type);
        }
        e.logical += piece;
        e.length -= piece;
    }
}

}  // namespace

void Mkfs(const BtrfsCase& c, const std::vector<std::string>& devices, const std::string& source) {
    std::string cmd = "mkfs.btrfs -q -f " + std::string(c.options);
    if (c.rootdir && !source.empty()) cmd += " -r " + Quote(source);
    for (const std::string& d : devices) cmd += " " + Quote(d);
    if (trovtest::Sh(cmd + " >/dev/null 2>&1") != 0) throw std::runtime_error("failed: " + cmd);
}

std::vector<std::string> MakeImages(const BtrfsCase& c, const std::string& dir, const std::string& prefix) {
    std::vector<std::string> images;
    for (int i = 0; i < c.members; ++i) {
        images.push_back(dir + "/" + prefix + std::to_string(i) + ".img");
        trovtest::MakeSparseFile(images.back(), c.bytes);
    }
    return images;
}

void RecomputeSuperChecksum(const std::string& member) {
    std::string block = trovtest::ReadFileRange(member, 65536, 4096);
    if (block.size() != 4096) throw std::runtime_error("no superblock in " + member);
    extfixture::PatchValue<uint32_t>(member, 65536, Crc32c(block.substr(32)));
}

void RecomputeNodeChecksum(const std::string& member, uint64_t node) {
    uint32_t nodesize = 0;
    std::string field = trovtest::ReadFileRange(member, 65536 + 148, sizeof nodesize);
    if (field.size() != sizeof nodesize) throw std::runtime_error("no superblock in " + member);
    memcpy(&nodesize, field.data(), sizeof nodesize);
    std::string block = trovtest::ReadFileRange(member, node, nodesize);
    if (nodesize < 4096 || block.size() != nodesize) throw std::runtime_error("no tree block at " + std::to_string(node));
    extfixture::PatchValue<uint32_t>(member, node, Crc32c(block.substr(32)));
}

std::string SuperField(const std::string& member, const std::string& field) {
    std::string text = trovtest::ShOutput("btrfs inspect-internal dump-super " + Quote(member) + " 2>/dev/null");
    for (const std::string& line : trovtest::SplitLines(text)) {
        if (line.rfind(field, 0) == 0 && line.size() > field.size() && (line[field.size()] == '\t' || line[field.size()] == ' ')) {
            size_t start = line.find_first_not_of(" \t", field.size());
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

std::vector<Chunk> DumpChunks(const std::string& member) {
    std::vector<Chunk> chunks;
    static const std::regex key("CHUNK_ITEM (\\d+)\\)");
    static const std::regex head("length (\\d+) owner \\d+ stripe_len (\\d+) type (\\S+)");
    static const std::regex stripe("stripe \\d+ devid (\\d+) offset (\\d+)");
    for (const std::string& line : trovtest::SplitLines(DumpTree(member, "chunk"))) {
        std::smatch m;
        if (std::regex_search(line, m, key)) {
            chunks.emplace_back();
            chunks.back().start = std::stoull(m[1]);
        } else if (!chunks.empty() && std::regex_search(line, m, head)) {
            chunks.back().length = std::stoull(m[1]);
            chunks.back().stripeLen = std::stoull(m[2]);
            chunks.back().type = m[3];
        } else if (!chunks.empty() && std::regex_search(line, m, stripe)) {
            chunks.back().stripes.push_back({std::stoull(m[1]), std::stoull(m[2])});
        }
    }
    return chunks;
}

std::vector<Extent> DumpExtents(const std::string& member) {
    uint64_t nodesize = Number(SuperField(member, "nodesize"));
    std::vector<Extent> extents;
    static const std::regex item("key \\((\\d+) (EXTENT_ITEM|METADATA_ITEM) (\\d+)\\)");
    std::string text = DumpTree(member, "extent");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), item); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        extents.push_back({std::stoull(m[1]), m[2] == "EXTENT_ITEM" ? std::stoull(m[3]) : nodesize});
    }
    return extents;
}

TreeRoot DumpTreeRoot(const std::string& member, const std::string& tree) {
    TreeRoot root;
    std::smatch m;
    std::string text = DumpTree(member, tree);
    if (std::regex_search(text, m, std::regex("\n(node|leaf) (\\d+) (level (\\d+) )?items"))) {
        root.logical = std::stoull(m[2]);
        root.level = m[1] == "leaf" ? 0 : std::stoi(m[4]);
    }
    return root;
}

uint64_t FirstStripeOffset(const std::vector<Chunk>& chunks, uint64_t logical) {
    for (const Chunk& c : chunks) {
        if (c.start <= logical && logical < c.start + c.length) return c.stripes.at(0).offset + (logical - c.start);
    }
    throw std::runtime_error("no chunk holds " + std::to_string(logical));
}

std::vector<ItemPlace> FindItems(const std::string& member, const std::string& tree, const std::string& keyPattern,
                                 const std::string& body) {
    const std::vector<Chunk> chunks = DumpChunks(member);
    static const std::regex leaf("^leaf (\\d+) items");
    static const std::regex item("^\\s*item (\\d+) key \\((.*)\\) itemoff (\\d+) itemsize \\d+");
    const std::regex key("^" + keyPattern + "$");
    uint64_t leafAt = 0;
    std::vector<ItemPlace> found;
    ItemPlace candidate;
    bool pending = false;  // candidate matches its key and waits for its body
    for (const std::string& line : trovtest::SplitLines(DumpTree(member, tree))) {
        std::smatch m;
        if (std::regex_search(line, m, leaf)) {
            leafAt = FirstStripeOffset(chunks, std::stoull(m[1]));
            pending = false;
        } else if (std::regex_search(line, m, item)) {
            pending = false;
            const std::string text = m[2];
            if (!std::regex_match(text, key)) continue;
            candidate = {text, leafAt, leafAt + 101 + 25 * std::stoull(m[1]), leafAt + 101 + std::stoull(m[3])};
            if (body.empty()) {
                found.push_back(candidate);
            } else {
                pending = true;
            }
        } else if (pending && Contains(line, body)) {
            found.push_back(candidate);
            pending = false;
        }
    }
    return found;
}

ItemPlace FindItem(const std::string& member, const std::string& tree, const std::string& keyPattern,
                   const std::string& body) {
    std::vector<ItemPlace> found = FindItems(member, tree, keyPattern, body);
    if (found.empty()) throw std::runtime_error("no item " + keyPattern + " in the " + tree + " tree of " + member);
    return found.front();
}

trovtest::FsMapSection Expected(const std::string& member) {
    const uint64_t bs = Number(SuperField(member, "sectorsize"));
    const uint64_t total = Number(SuperField(member, "total_bytes"));
    const uint64_t devid = Number(SuperField(member, "dev_item.devid"));
    if (!bs || !total || !devid) throw std::runtime_error("dump-super cannot read " + member);
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, 65536}};
    for (uint64_t copy : SuperblockCopies(member)) ranges.push_back({copy, 4096});
    std::vector<Chunk> chunks = DumpChunks(member);
    for (const Extent& e : DumpExtents(member)) MapExtent(chunks, devid, e, &ranges);

    std::vector<bool> used(total / bs);
    for (auto [offset, length] : ranges) {
        uint64_t end = (offset + length + bs - 1) / bs;
        if (end > used.size()) throw std::runtime_error("range past the file system on " + member);
        for (uint64_t b = offset / bs; b < end; ++b) used[b] = true;
    }
    trovtest::FsMapSection s;
    s.type = "btrfs";
    s.blockSize = bs;
    s.blocks = used.size();
    for (uint64_t b = 0; b < used.size(); ++b) {
        if (!used[b]) continue;
        if (!s.runs.empty() && s.runs.back().first + s.runs.back().count == b) {
            ++s.runs.back().count;
        } else {
            s.runs.push_back({b, 1});
        }
    }
    return s;
}

std::string SectionText(const std::string& output, const std::string& member) {
    std::string text;
    bool in = false;
    const std::string head = "device=" + member + " ";
    for (const std::string& line : trovtest::SplitLines(output)) {
        if (line.rfind("device=", 0) == 0) {
            in = line.rfind(head, 0) == 0;
            if (in) text += line.substr(head.size()) + "\n";
        } else if (in) {
            text += line + "\n";
        }
    }
    return text;
}

std::string ToText(const trovtest::FsMapSection& s) {
    std::ostringstream out;
    out << "type=" << s.type << " block_size=" << s.blockSize << " blocks=" << s.blocks << "\n";
    for (const trovtest::BlockRun& r : s.runs) out << r.first << " " << r.count << "\n";
    return out.str();
}

std::string QuotedPaths(const std::vector<std::string>& paths) {
    std::string args;
    for (const std::string& p : paths) args += " " + Quote(p);
    return args;
}

void ExpectFsMapFails(const std::string& args, const std::string& message) {
    std::string out, err;
    EXPECT_EQ(1, extfixture::RunFsMap(args, &out, &err)) << args;
    EXPECT_EQ("", out) << args;
    std::vector<std::string> lines = trovtest::SplitLines(err);
    ASSERT_EQ(1u, lines.size()) << args << ": " << err;
    EXPECT_EQ(0u, lines[0].find("trovfsmap: ")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(message)) << lines[0];
}

std::string BitmapText(const btrfs_fs* fs) {
    trovtest::FsMapSection s;
    s.type = "btrfs";
    s.blockSize = fs->blocksize;
    s.blocks = fs->bitmap_end + 1;
    for (uint64_t b = 0; b <= fs->bitmap_end; ++b) {
        if (!((fs->bitmap_ptr[b >> 3] >> (b & 7)) & 1)) continue;
        if (!s.runs.empty() && s.runs.back().first + s.runs.back().count == b) {
            ++s.runs.back().count;
        } else {
            s.runs.push_back({b, 1});
        }
    }
    return ToText(s);
}

}  // namespace btrfsfixture
