// Host names, IPv4 addresses, free ports, distribution tests and the
// device-mapper name of a "/dev/dm-N" device.
#pragma once

#include <string>

#include "zel_export.h"

// Kinds of a backup storage path.
enum {
    STORAGE_TYPE_OTHER = -1,
    STORAGE_TYPE_NFS = 1,    // host:/export
    STORAGE_TYPE_CIFS = 2,   // //host/share
    STORAGE_TYPE_LOCAL = 3,  // /path
};

ZEL_BEGIN_C

// The kind of a storage path (see above).
ZEL_API int check_backup_storage_type(const char* storage_path);
// 1 for a dotted IPv4 address, else 0.
ZEL_API int is_valid_ip_address(const char* ip_str);
// 1 when the name or address is this host, 0 when not, -1 when this host's
// name cannot be read.
ZEL_API int is_localhost(const char* hostname);
// The local address of a TCP connection to target:port in localIp (when
// given); localIp, or null on failure.
ZEL_API char* get_connective_addr_to_target(char* target, int port, char* localIp);
// 1 when no TCP socket listens on port, else 0.
ZEL_API int IsValidPort(int port);
// The first free port of 50000-50099, or -1.
ZEL_API int GetValidPort(void);
ZEL_API int isSLES10(void);
ZEL_API int IsRedhat(void);
ZEL_API int IsSuse(void);
ZEL_API int IsDebian(void);
// Rewrites a "/dev/dm-N" name in place to its "/dev/mapper/" name (at most
// 139 characters and the terminator); other names are left alone. The
// buffer, or null on failure (buffer unchanged).
ZEL_API char* ConvertDevName2LvmLink(char* devname);

ZEL_END_C

// Splits a CIFS or NFS storage path into host and share; 0, or -1.
ZEL_API int separate_hostname(const char* storage_path, std::string& hostname, std::string& share_name,
                              int* type);
// With checkLocal: 1 when localhost is one of this host's interface
// addresses, else 0. Without: the first address other than 127.0.0.1 in ip
// and 0, or -1.
ZEL_API int localhost_ipaddr(const char* localhost, std::string& ip, int checkLocal);
// The IPv4 address of a name (a loop-back answer becomes this host's first
// other address); 0, or -1.
ZEL_API int hostname2ip(const char* hostname, std::string& ip);
// The storage path with its host replaced by the host's address; 0, or -1.
ZEL_API int transform_backup_storage_path(const char* storage_path, std::string& path);
