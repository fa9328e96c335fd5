// Platform probes: virtual machine, CPU sockets, Oracle UEK kernel. Every
// result fits an exit status (0 to 255).
#pragma once

#include "zel_basic_types.h"
#include "zel_export.h"

ZEL_BEGIN_C

// 1 when the machine runs under a hypervisor (cpuinfo flag, Xen guest, SMBIOS
// manufacturer), else 0.
ZEL_API int detect_vm_info(void);
// The number of processor sockets (at most 255); 0 when nothing was counted.
ZEL_API int get_pv_sockets(void);
// 1 when the kernel release contains "uek" in any case, else 0.
ZEL_API int is_oracle_uek(void);

ZEL_END_C

// Internal to the library (and the agent's copy of it).

typedef UINT8 u8;

// A heap copy of the SMBIOS structure table.
typedef struct dmi_table_info {
    u8* ptr;  // owned; released by free_smbios_table
    int len;  // bytes
    int ne;   // number of structures
} dmi_table_info;

int detect_vm_by_cpuinfo(void);
int detect_vm_by_xen(void);
int detect_vm_by_bios(void);
int get_smbios_table(dmi_table_info* info);
int free_smbios_table(dmi_table_info* info);
// The System Information manufacturer into out (128 bytes); 0, or -1 when the
// table holds none.
int get_manufacturer(dmi_table_info* info, u8* out);
u8* next_entry(dmi_table_info* info, u8* structure);
int checksum(const u8* buf, unsigned length);
int fetch_cpu_socks(int assume_single_core);
