// Platform probes over fixture files: cpuinfo, the Xen directory and an
// SMBIOS memory image laid out as the SMBIOS standard says.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "trovcpp/probepath.h"
#include "logsandbox.h"
#include "trovtest.h"
#include "vmdetect.h"
#include "zellog.h"

namespace test_vmdetect {

using trov::ProbeFile;
using trov::SetProbePath;
using trovtest::ReadFile;
using trovtest::RunInChild;
using trovtest::TempDir;
using trovtest::WriteFile;

// Log lines of calls made outside a configured child land in a directory of
// their own.
const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

namespace {

// The entry point sits in the last 64 KiB of the 1 MiB image and the table lower down, so both
// copies stay inside it: the entry point's 32 bytes end at 0xF02C0, and the table has 0x82A0
// (33440) bytes before reaching the entry point.
constexpr uint32_t kEntryAt = 0xF0000 + 0x2A0;  // a 16-byte boundary
constexpr uint32_t kTableAt = 0xE8000;
using Bytes = std::vector<uint8_t>;

// One SMBIOS structure: type, formatted area (after the 4-byte header) and
// strings.
Bytes Structure(uint8_t type, Bytes formatted, std::vector<std::string> strings) {
    // The length byte counts the 4-byte header as well as the formatted area, so SystemInfo's 4
    // formatted bytes give a length of 8.
    Bytes s = {type, (uint8_t)(4 + formatted.size()), 0x00, 0x10};
    s.insert(s.end(), formatted.begin(), formatted.end());
    // Each string ends in its own NUL and one more NUL closes the set; with no strings two NULs
    // are written, so EndOfTable is {127, 4, 0, 0x10, 0, 0}, 6 bytes.
    for (const std::string& str : strings) {
        s.insert(s.end(), str.begin(), str.end());
        s.push_back(0);
    }
    if (strings.empty()) s.push_back(0);
    s.push_back(0);
    return s;
}

// A type 0 structure with three strings, placed ahead of System Information in several cases so
// the walk has to step over a structure with strings.
Bytes BiosInfo() { return Structure(0, {1, 2, 0xF0, 0x00, 3, 0}, {"Vendor BIOS", "1.0", "01/01/2020"}); }
// System Information with the manufacturer as string number `which`.
Bytes SystemInfo(std::vector<std::string> strings, uint8_t which = 1) {
    // The first formatted byte picks the manufacturer by its 1-based string number; the cases with
    // 0 and with 3 (only one string given) expect get_manufacturer to fail.
    return Structure(1, {which, 2, 3, 0}, std::move(strings));
}
Bytes EndOfTable() { return Structure(127, {}, {}); }

// Describes one memory fixture: the structures joined into the table, plus switches that each
// break the entry point in one way, read in this order by the positional initialisers in
// SmbiosManufacturerTable.
struct Image {
    std::vector<Bytes> structures;
    int ne = -1;  // -1: the number of structures
    // Written into the entry point's length byte and also bounds the range the outer checksum
    // covers.
    uint8_t epLength = 31;
    bool badChecksum = false;
    bool noDmi = false;
    bool noAnchor = false;
};

// Zeroes the checksum byte, sums len bytes mod 256 and stores the complement, so all len bytes
// then sum to 0 mod 256; for example, a sum of 0x30 stores 0xD0, and a sum of 0 stores 0.
void SetChecksum(uint8_t* p, unsigned len, unsigned at) {
    p[at] = 0;
    uint8_t sum = 0;
    for (unsigned i = 0; i < len; ++i) sum += p[i];
    p[at] = (uint8_t)(0x100 - sum);
}

// Writes a sparse memory image (1 MiB) holding the entry point and table.
void WriteMemory(const std::string& path, const Image& image) {
    // Structures are joined back to back with no padding, so the length stored in the entry point
    // is the plain sum of their sizes.
    Bytes table;
    for (const Bytes& s : image.structures) table.insert(table.end(), s.begin(), s.end());
    std::string mem(0x100000, '\0');
    uint8_t ep[32] = {};
    memcpy(ep, image.noAnchor ? "_SX_" : "_SM_", 4);
    ep[5] = image.epLength;
    ep[6] = 2;
    ep[7] = 8;
    // The intermediate anchor sits at offset 16; noDmi spoils only this one while the outer anchor
    // stays.
    memcpy(ep + 16, image.noDmi ? "_DMX_" : "_DMI_", 5);
    // Table length (16 bits), table address (32 bits) and structure count (16 bits) are stored
    // little-endian; 0xE8000 becomes the bytes 00 80 0E 00.
    ep[22] = table.size() & 0xff;
    ep[23] = table.size() >> 8;
    ep[24] = kTableAt & 0xff;
    ep[25] = (kTableAt >> 8) & 0xff;
    ep[26] = (kTableAt >> 16) & 0xff;
    ep[27] = kTableAt >> 24;
    int ne = image.ne >= 0 ? image.ne : (int)image.structures.size();
    ep[28] = ne & 0xff;
    ep[29] = ne >> 8;
    // The intermediate checksum covers bytes 16 to 30 and is stored at offset 21; it must be set
    // before the outer checksum, because the outer sum includes these bytes.
    SetChecksum(ep + 16, 15, 5);
    // The outer checksum covers epLength bytes, capped at the 32-byte buffer, and is stored at
    // offset 4; with epLength 30 the stored length itself is what the "short entry point" case
    // expects get_smbios_table to refuse.
    SetChecksum(ep, image.epLength < 32 ? image.epLength : 32, 4);
    // Flipping the low bit after both sums leaves the outer sum nonzero and everything else valid.
    if (image.badChecksum) ep[4] ^= 1;
    memcpy(&mem[kEntryAt], ep, sizeof ep);
    memcpy(&mem[kTableAt], table.data(), table.size());
    WriteFile(path, mem);
}

// Each processor gets its own block ended by a blank line; physical id is i % sockets, so 4
// processors on 2 sockets give ids 0 1 0 1, and sockets 0 leaves the line out.
std::string Cpuinfo(int processors, int sockets, const std::string& flags) {
    std::string text;
    for (int i = 0; i < processors; ++i) {
        text += "processor\t: " + std::to_string(i) + "\nvendor_id\t: GenuineIntel\n";
        if (sockets > 0) text += "physical id\t: " + std::to_string(i % sockets) + "\n";
        text += "flags\t\t: fpu vme " + flags + "\n\n";
    }
    return text;
}

// Points the probes at dir's fixtures (which may be missing).
void UseFixtures(const TempDir& dir) {
    // Called inside each child, so the changed paths and logger never reach the parent, whose
    // defaults DefaultPathsAreTheSystemFiles checks; the log at level 5 stays in dir for the
    // parent to read after the child exits.
    SetProbePath(ProbeFile::Cpuinfo, (dir / "cpuinfo").c_str());
    SetProbePath(ProbeFile::XenDir, (dir / "xen").c_str());
    SetProbePath(ProbeFile::MemDevice, (dir / "mem").c_str());
    ZELInitLogger((dir / "probe.log").c_str(), 5);
}

void MakeXen(const TempDir& dir, const char* capabilities) {
    mkdir((dir / "xen").c_str(), 0755);
    // A null capabilities leaves the xen directory empty.
    if (capabilities) WriteFile(dir / "xen/capabilities", capabilities);
}

}  // namespace

TEST(VmDetect, DefaultPathsAreTheSystemFiles) {
    EXPECT_STREQ("/proc/cpuinfo", trov::ProbePath(ProbeFile::Cpuinfo));
    EXPECT_STREQ("/proc/xen", trov::ProbePath(ProbeFile::XenDir));
    EXPECT_STREQ("/dev/mem", trov::ProbePath(ProbeFile::MemDevice));
    EXPECT_STREQ("/proc/version", trov::ProbePath(ProbeFile::ProcVersion));
    // The override happens in a child so the parent's paths stay at their defaults; passing
    // nullptr restores the default path.
    EXPECT_EQ(0, RunInChild([] {
        SetProbePath(ProbeFile::Cpuinfo, "/x");
        SetProbePath(ProbeFile::Cpuinfo, nullptr);
        CHILD_EXPECT(std::string(trov::ProbePath(ProbeFile::Cpuinfo)) == "/proc/cpuinfo");
        return 0;
    }));
}

TEST(VmDetect, CpuinfoFlagTable) {
    std::string longFlags;
    // The 150 words take 1090 characters (60 + 630 + 400), so after the 17-character "flags\t\t:
    // fpu vme " the word hypervisor starts at offset 1107 of its line.
    for (int i = 0; i < 150; ++i) longFlags += "flag" + std::to_string(i) + " ";
    struct Case {
        const char* name;
        std::string cpuinfo;
        int vm;
    } cases[] = {
        {"hypervisor flag", Cpuinfo(2, 1, "sse hypervisor lahf_lm"), 1},
        {"no flag", Cpuinfo(2, 1, "sse lahf_lm"), 0},
        {"flag word elsewhere", "model name\t: hypervisor edition\n" + Cpuinfo(1, 1, "sse"), 0},
        {"flags not at line start", " flags\t: hypervisor\n", 0},
        {"hypervisor past 1023 characters", Cpuinfo(1, 1, longFlags + "hypervisor"), 1},
        {"empty", "", 0},
    };
    // Each case gets a fresh directory and child, so no path or logger state carries over between
    // cases.
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir / "cpuinfo", c.cpuinfo);
        EXPECT_EQ(0, RunInChild([&] {
            UseFixtures(dir);
            CHILD_EXPECT(detect_vm_by_cpuinfo() == c.vm);
            return 0;
        })) << c.name;
    }
    // An empty directory: no fixture file exists, and each probe is expected to report 0.
    TempDir none;
    EXPECT_EQ(0, RunInChild([&] {
        UseFixtures(none);
        CHILD_EXPECT(detect_vm_by_cpuinfo() == 0);
        CHILD_EXPECT(detect_vm_by_xen() == 0);
        CHILD_EXPECT(detect_vm_by_bios() == 0);
        CHILD_EXPECT(detect_vm_info() == 0);
        return 0;
    }));
}

TEST(VmDetect, CpuinfoFlagDecidesWithoutTouchingMemory) {
    TempDir dir;
    WriteFile(dir / "cpuinfo", Cpuinfo(1, 1, "hypervisor"));
    // mem is a FIFO with no writer, so this passes only if detect_vm_info decides from the cpuinfo
    // flag and never opens mem.
    ASSERT_EQ(0, mkfifo((dir / "mem").c_str(), 0600));
    EXPECT_EQ(0, RunInChild([&] {
        UseFixtures(dir);
        alarm(20);  // opening the FIFO would block: the child dies of SIGALRM
        CHILD_EXPECT(detect_vm_info() == 1);
        return 0;
    }));
}

// In these cases the cpuinfo probe reports 1 only for the control domain with the flag, a Xen
// guest is found by the Xen probe whether or not capabilities can be read, and a control domain
// without the flag is not a VM.
TEST(VmDetect, XenTable) {
    struct Case {
        const char* name;
        bool hypervisorFlag;
        const char* capabilities;  // null: directory without the file
        int byCpuinfo, byXen, info;
    } cases[] = {
        {"control domain with flag", true, "control_d\n", 1, 0, 1},
        {"control domain without flag", false, "control_d\n", 0, 0, 0},
        {"guest with flag", true, "\n", 0, 1, 1},
        {"guest without flag", false, "", 0, 1, 1},
        {"capabilities unreadable", true, nullptr, 0, 1, 1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir / "cpuinfo", Cpuinfo(2, 1, c.hypervisorFlag ? "hypervisor" : "sse"));
        MakeXen(dir, c.capabilities);
        EXPECT_EQ(0, RunInChild([&] {
            UseFixtures(dir);
            CHILD_EXPECT(detect_vm_by_cpuinfo() == c.byCpuinfo);
            CHILD_EXPECT(detect_vm_by_xen() == c.byXen);
            CHILD_EXPECT(detect_vm_info() == c.info);
            return 0;
        })) << c.name;
        // When the capabilities file is missing, the probe log must hold a line ending in "returns
        // 2.".
        if (!c.capabilities) {
            EXPECT_NE(std::string::npos, ReadFile(dir / "probe.log").find("returns 2.\n")) << c.name;
        }
    }
}

TEST(VmDetect, SmbiosManufacturerTable) {
    struct Case {
        const char* name;
        Image image;
        int tableRc;
        int manufacturerRc;
        const char* manufacturer;
        // vm is the expected detect_vm_by_bios result; a null manufacturer skips the string
        // comparison, which matters in the case where the 306-character manufacturer is cut.
        int vm;
    } cases[] = {
        {"VMware", {{BiosInfo(), SystemInfo({"VMware, Inc.", "VMware Virtual Platform"}), EndOfTable()}}, 0, 0,
         "VMware, Inc.", 1},
        {"Xen exactly", {{SystemInfo({"Xen", "HVM domU"}), EndOfTable()}}, 0, 0, "Xen", 1},
        {"Xen as prefix only", {{SystemInfo({"Xen Project"}), EndOfTable()}}, 0, 0, "Xen Project", 0},
        {"Microsoft", {{BiosInfo(), SystemInfo({"Microsoft Corporation"}), EndOfTable()}}, 0, 0,
         "Microsoft Corporation", 1},
        {"Red Hat", {{SystemInfo({"Product", "Red Hat"}, 2), EndOfTable()}}, 0, 0, "Red Hat", 1},
        {"physical", {{BiosInfo(), SystemInfo({"Dell Inc.", "PowerEdge"}), EndOfTable()}}, 0, 0, "Dell Inc.", 0},
        {"string number 0", {{SystemInfo({"VMware, Inc."}, 0), EndOfTable()}}, 0, -1, nullptr, 0},
        {"string number beyond the strings", {{SystemInfo({"VMware, Inc."}, 3), EndOfTable()}}, 0, -1, nullptr, 0},
        {"formatted area too short", {{Structure(1, {}, {"VMware, Inc."}), EndOfTable()}}, 0, -1, nullptr, 0},
        {"no system information", {{BiosInfo(), EndOfTable()}}, 0, -1, nullptr, 0},
        {"system information is the ne-th structure",
         {{BiosInfo(), SystemInfo({"VMware, Inc."})}}, 0, -1, nullptr, 0},
        {"manufacturer cut to 127", {{SystemInfo({"VMware" + std::string(300, 'v')}), EndOfTable()}}, 0, 0,
         nullptr, 1},
        {"bad checksum", {{SystemInfo({"VMware"}), EndOfTable()}, -1, 31, true}, -1, -1, nullptr, 0},
        {"short entry point", {{SystemInfo({"VMware"}), EndOfTable()}, -1, 30}, -1, -1, nullptr, 0},
        {"no intermediate anchor", {{SystemInfo({"VMware"}), EndOfTable()}, -1, 31, false, true}, -1, -1, nullptr, 0},
        {"no anchor", {{SystemInfo({"VMware"}), EndOfTable()}, -1, 31, false, false, true}, -1, -1, nullptr, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteMemory(dir / "mem", c.image);
        EXPECT_EQ(0, RunInChild([&] {
            UseFixtures(dir);
            // info starts zeroed, and out is filled with 0xAA so that a missing terminator would
            // show up in the string and strlen checks.
            dmi_table_info info = {};
            CHILD_EXPECT(get_smbios_table(&info) == c.tableRc);
            if (c.tableRc == 0) {
                u8 out[128];
                memset(out, 0xAA, sizeof out);
                CHILD_EXPECT(get_manufacturer(&info, out) == c.manufacturerRc);
                if (c.manufacturer) CHILD_EXPECT(std::string((char*)out) == c.manufacturer);
                if (c.manufacturerRc == 0) CHILD_EXPECT(strlen((char*)out) <= 127);
                // free_smbios_table must also reset info.ptr to null.
                CHILD_EXPECT(free_smbios_table(&info) == 0);
                CHILD_EXPECT(info.ptr == nullptr);
            }
            CHILD_EXPECT(detect_vm_by_bios() == c.vm);
            return 0;
        })) << c.name;
    }
}

TEST(VmDetect, TableWalkHelpers) {
    u8 ok[] = {1, 2, 3, 4};
    // checksum returns 1 when the bytes sum to 0 mod 256 and 0 otherwise: 1+2+3+4 = 10 gives 0,
    // and 0x10+0xF0 = 0x100 gives 1.
    EXPECT_EQ(0, checksum(ok, 4));
    u8 zero[] = {0x10, 0xF0};
    EXPECT_EQ(1, checksum(zero, 2));

    Bytes a = SystemInfo({"one"});
    Bytes b = EndOfTable();
    Bytes table = a;
    table.insert(table.end(), b.begin(), b.end());
    // Holds the table pointer, its length and a count of 2; a is 8 header-and-formatted bytes plus
    // "one", NUL and the closing NUL, 13 bytes, so the next structure starts 13 bytes in.
    dmi_table_info info = {table.data(), (int)table.size(), 2};
    EXPECT_EQ(table.data() + a.size(), next_entry(&info, table.data()));
    // Strings that never end before the table's end: no next structure.
    Bytes open = {1, 8, 0, 0, 1, 0, 0, 0, 'a', 'b', 0, 'c'};
    // The length byte 8 puts the strings at offset 8, and "ab", NUL, 'c' reaches the 12-byte end
    // without the closing double NUL.
    dmi_table_info cut = {open.data(), (int)open.size(), 2};
    EXPECT_EQ(nullptr, next_entry(&cut, open.data()));
}

TEST(CpuSockets, CountTable) {
    std::string distinct;
    // 300 processors, each with its own physical id and no flags line, so the raw count would be
    // 300.
    for (int i = 0; i < 300; ++i) distinct += "processor\t: " + std::to_string(i) + "\nphysical id\t: " + std::to_string(i) + "\n";
    struct Case {
        const char* name;
        std::string cpuinfo;
        int sockets;
    } cases[] = {
        {"two sockets", Cpuinfo(4, 2, "sse"), 2},
        {"no physical id", Cpuinfo(4, 0, "sse"), 4},
        {"one socket", Cpuinfo(8, 1, "sse"), 1},
        {"clamped to an exit status", distinct, 255},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir / "cpuinfo", c.cpuinfo);
        EXPECT_EQ(0, RunInChild([&] {
            UseFixtures(dir);
            CHILD_EXPECT(get_pv_sockets() == c.sockets);
            return 0;
        })) << c.name;
    }
}

TEST(CpuSockets, ShellFallback) {
    TempDir dir;
    WriteFile(dir / "cpuinfo", Cpuinfo(6, 3, "sse"));
    EXPECT_EQ(0, RunInChild([&] {
        UseFixtures(dir);
        // Six processors on three sockets: argument 0 counts distinct physical ids (3), argument 1
        // counts processors (6).
        CHILD_EXPECT(fetch_cpu_socks(0) == 3);
        CHILD_EXPECT(fetch_cpu_socks(1) == 6);
        // A path with shell characters is passed as an argument, never
        // spliced into the pipeline.
        std::string odd = dir / "cpu'info $(touch pwned)";
        WriteFile(odd, Cpuinfo(2, 2, "sse"));
        SetProbePath(ProbeFile::Cpuinfo, odd.c_str());
        CHILD_EXPECT(fetch_cpu_socks(0) == 2);
        // Neither the working directory nor dir may gain a file named pwned.
        CHILD_EXPECT(!trovtest::Exists("pwned") && !trovtest::Exists(dir / "pwned"));
        // A missing file: the fallback counts nothing either.
        SetProbePath(ProbeFile::Cpuinfo, (dir / "missing").c_str());
        CHILD_EXPECT(get_pv_sockets() == 0);
        return 0;
    }));
    // The fopen failure on the missing file must show up in the probe log.
    EXPECT_NE(std::string::npos, ReadFile(dir / "probe.log").find("get_pv_sockets: fopen("));
}

TEST(OracleUek, KernelReleaseTable) {
    struct Case {
        const char* uname;  // body of the fake uname
        int uek;
    } cases[] = {
        {"echo 5.4.17-2136.307.3.1.el8uek.x86_64", 1},
        {"echo 4.14.35-UEK-2047", 1},
        {"echo 6.1.0-18-amd64", 0},
        {"exit 3", 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // A fake uname made executable; placed first on PATH, it answers uname -r, and an "exit 3"
        // body means uname fails.
        WriteFile(dir / "uname", std::string("#!/bin/sh\n") + c.uname + "\n", 0755);
        EXPECT_EQ(0, RunInChild([&] {
            ZELInitLogger((dir / "probe.log").c_str(), 3);
            // PATH is changed only in the child, with dir first so the fake is found before the
            // system tool.
            setenv("PATH", (dir.path() + ":" + getenv("PATH")).c_str(), 1);
            CHILD_EXPECT(is_oracle_uek() == c.uek);
            return 0;
        })) << c.uname;
    }
    // A failing grep (status 2) is logged and counts as not UEK.
    TempDir dir;
    // A fake grep that always exits 2, with the real uname still in use.
    WriteFile(dir / "grep", "#!/bin/sh\nexit 2\n", 0755);
    EXPECT_EQ(0, RunInChild([&] {
        ZELInitLogger((dir / "probe.log").c_str(), 3);
        setenv("PATH", (dir.path() + ":" + getenv("PATH")).c_str(), 1);
        CHILD_EXPECT(is_oracle_uek() == 0);
        return 0;
    }));
    EXPECT_NE(std::string::npos, ReadFile(dir / "probe.log").find("is_oracle_uek: command (uname -r | grep -iq uek) returns 2.\n"));
}

}  // namespace test_vmdetect
