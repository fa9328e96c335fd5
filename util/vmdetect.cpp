// Platform probes: hypervisor detection (cpuinfo flag, Xen, SMBIOS
// manufacturer), processor sockets and the Oracle UEK kernel test.

#include "vmdetect.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "trovcpp/probepath.h"
#include "trovcpp/process.h"
#include "trovcpp/unique_fd.h"
#include "zelcmd.h"
#include "zellog.h"

namespace {

using trov::ProbeFile;
using trov::ProbePath;

constexpr off_t kBiosArea = 0xF0000;
constexpr size_t kBiosAreaSize = 65536;
constexpr int kManufacturerSize = 128;
constexpr int kMaxExitStatus = 255;

std::string XenCapabilities() { return std::string(ProbePath(ProbeFile::XenDir)) + "/capabilities"; }

// Runs the Xen control-domain test; the exit status of grep (0 = this is the
// control domain), or -1 when it could not run.
int RunControlDomainTest(std::string& shown) {
    std::string caps = XenCapabilities();
    shown = "grep -q \"control_d\" " + caps;
    trov::DefaultSigchld defaultSigchld;
    return trov::RunQuiet({"grep", "-q", "control_d", caps});
}

bool XenReadable() { return access(ProbePath(ProbeFile::XenDir), R_OK) == 0; }

// Reads exactly size bytes at offset of the memory device.
bool ReadMemory(off_t offset, u8* buf, size_t size) {
    trov::UniqueFd fd(open(ProbePath(ProbeFile::MemDevice), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd.get(), buf + done, size - done, offset + (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

bool IsVmManufacturer(const char* m) {
    return strstr(m, "VMware") || strcmp(m, "Xen") == 0 || strstr(m, "Microsoft Corporation") ||
           strstr(m, "Red Hat");
}

}  // namespace

int checksum(const u8* buf, unsigned length) {
    u8 sum = 0;
    for (unsigned i = 0; i < length; ++i) sum = (u8)(sum + buf[i]);
    return sum == 0;
}

int get_smbios_table(dmi_table_info* info) {
    if (!info) return -1;
    std::vector<u8> area(kBiosAreaSize);
    if (!ReadMemory(kBiosArea, area.data(), area.size())) return -1;
    size_t at = kBiosAreaSize;
    for (size_t off = 0; off + 16 <= kBiosAreaSize; off += 16) {
        if (memcmp(&area[off], "_SM_", 4) == 0) {
            at = off;
            break;
        }
    }
    if (at == kBiosAreaSize) return -1;
    const u8* ep = &area[at];
    unsigned epLen = ep[5];
    if (epLen < 31 || at + epLen > kBiosAreaSize) return -1;
    if (!checksum(ep, epLen) || memcmp(ep + 16, "_DMI_", 5) != 0 || !checksum(ep + 16, 15)) return -1;

    int len = ep[22] | (ep[23] << 8);
    uint32_t address = (uint32_t)ep[24] | ((uint32_t)ep[25] << 8) | ((uint32_t)ep[26] << 16) |
                       ((uint32_t)ep[27] << 24);
    int ne = ep[28] | (ep[29] << 8);
    if (len <= 0) return -1;
    u8* table = (u8*)malloc(len);
    if (!table) return -1;
    if (!ReadMemory((off_t)address, table, len)) {
        free(table);
        return -1;
    }
    info->ptr = table;
    info->len = len;
    info->ne = ne;
    return 0;
}

int free_smbios_table(dmi_table_info* info) {
    if (info && info->ptr) {
        free(info->ptr);
        info->ptr = nullptr;
    }
    return 0;
}

u8* next_entry(dmi_table_info* info, u8* structure) {
    u8* end = info->ptr + info->len;
    if (structure + 1 >= end) return nullptr;
    for (u8* p = structure + structure[1]; p + 1 < end; ++p) {
        if (p[0] == 0 && p[1] == 0) return p + 2;
    }
    return nullptr;
}

int get_manufacturer(dmi_table_info* info, u8* out) {
    if (!info || !info->ptr || !out) return -1;
    u8* end = info->ptr + info->len;
    u8* s = info->ptr;
    for (int count = 1;; ++count) {
        if (count >= info->ne || s + 1 >= end) return -1;
        if (s[0] == 1) break;
        s = next_entry(info, s);
        if (!s) return -1;
    }
    // String number 0, or a formatted area too short to hold it: no
    // manufacturer.
    if (s[1] < 5 || s + 4 >= end) return -1;
    int number = s[4];
    if (number == 0) return -1;
    // Strings are numbered from 1; an empty string ends the structure's set,
    // so a number beyond the set finds no manufacturer (rather than text of
    // the next structure).
    u8* p = s + s[1];
    for (int skip = number - 1; skip > 0; --skip) {
        if (p >= end || *p == 0) return -1;
        while (p < end && *p) ++p;
        if (p >= end) return -1;
        ++p;
    }
    if (p >= end || *p == 0) return -1;
    size_t avail = (size_t)(end - p) < (size_t)kManufacturerSize ? (size_t)(end - p) : kManufacturerSize;
    memset(out, 0, kManufacturerSize);
    memcpy(out, p, avail);
    out[kManufacturerSize - 1] = 0;
    return 0;
}

int detect_vm_by_cpuinfo(void) {
    bool marked = false;
    {
        std::ifstream in(ProbePath(ProbeFile::Cpuinfo));
        if (!in) return 0;
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, 5, "flags") == 0 && line.find("hypervisor") != std::string::npos) {
                marked = true;
                break;
            }
        }
    }
    if (marked && XenReadable()) {
        std::string shown;
        int status = RunControlDomainTest(shown);
        if (status != 0) {
            marked = false;
            if (status != 1) ZEL_LOG(3, "%s: command (%s) returns %d.\n", __func__, shown.c_str(), status);
        }
    }
    return marked ? 1 : 0;
}

int detect_vm_by_xen(void) {
    if (!XenReadable()) return 0;
    std::string shown;
    int status = RunControlDomainTest(shown);
    if (status == 0) return 0;
    if (status != 1) ZEL_LOG(3, "%s: command (%s) returns %d.\n", __func__, shown.c_str(), status);
    return 1;
}

int detect_vm_by_bios(void) {
    dmi_table_info info = {};
    if (get_smbios_table(&info) != 0) return 0;
    u8 manufacturer[kManufacturerSize] = {};
    int rc = get_manufacturer(&info, manufacturer);
    free_smbios_table(&info);
    if (rc != 0) return 0;
    return IsVmManufacturer((const char*)manufacturer) ? 1 : 0;
}

int fetch_cpu_socks(int assume_single_core) {
    const char* script = assume_single_core
                             ? "cat \"$1\" | grep 'processor' | sort | uniq | wc -l"
                             : "cat \"$1\" | grep 'physical id' | sort | uniq | wc -l";
    trov::RunOptions options;
    options.captureOutput = true;
    options.maxOutput = 4095;
    trov::RunResult run;
    {
        trov::DefaultSigchld defaultSigchld;
        run = trov::RunProcess({"sh", "-c", script, "sh", ProbePath(ProbeFile::Cpuinfo)}, options);
    }
    if (!run.started || run.output.empty()) return 0;
    return atoi(run.output.c_str());
}

extern "C" {

int detect_vm_info(void) {
    if (detect_vm_by_cpuinfo() == 1) return 1;
    if (detect_vm_by_xen() == 1) return 1;
    return detect_vm_by_bios();
}

int get_pv_sockets(void) {
    const char* path = ProbePath(ProbeFile::Cpuinfo);
    int count = 0;
    trov::UniqueFile file(fopen(path, "re"));
    if (!file) {
        ZEL_LOG(0, "%s: fopen(%s) failed: %s[%d].\n", __func__, path, strerror(errno), errno);
    } else {
        std::set<std::string> processors, physicalIds;
        char* line = nullptr;
        size_t cap = 0;
        errno = 0;
        while (getline(&line, &cap, file.get()) >= 0) {
            if (strncmp(line, "processor", 9) == 0) processors.insert(line);
            else if (strncmp(line, "physical id", 11) == 0) physicalIds.insert(line);
        }
        free(line);
        if (ferror(file.get())) {
            ZEL_LOG(0, "%s: fgets(%s) failed: %s[%d].\n", __func__, path, strerror(errno), errno);
        } else {
            count = (int)(physicalIds.empty() ? processors.size() : physicalIds.size());
            return count > kMaxExitStatus ? kMaxExitStatus : count;
        }
    }
    count = fetch_cpu_socks(0);
    if (count == 0) count = fetch_cpu_socks(1);
    if (count < 0) count = 0;
    return count > kMaxExitStatus ? kMaxExitStatus : count;
}

int is_oracle_uek(void) {
    const char* cmd = "uname -r | grep -iq uek";
    int status = ExecuteCmdSilently(cmd);
    if (status == 0) return 1;
    if (status != 1) ZEL_LOG(0, "%s: command (%s) returns %d.\n", __func__, cmd, status);
    return 0;
}

}  // extern "C"
