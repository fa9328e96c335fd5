// The parameter record of one backup or restore run and its member records.
// One process-wide instance lives in the backup program: zeroed, filled by
// the command-line parser and the job-script reader, released with
// FreeParamResource. Heap members are allocated with malloc.
#pragma once

#include "jobbase.h"
#include "zel_basic_types.h"
#include "zel_export.h"

typedef enum _SESSION_FORMAT {
    DEFAULT = 0,
    ADVANCED = 1,
    MANAGEBYRPS = 2,
} SESSION_FORMAT;

typedef enum _RPS_PROTOCOL_TYPE {
    P_UNKNOWN_T = 0,
    P_HTTP_T = 1,
    P_HTTPS_T = 2,
} RPS_PROTOCOL_TYPE;

// Selects the job-script key set of a node.
typedef enum _NODE_TYPE {
    ZEL = 0,     // the recovery-point server
    SERVER = 1,
    TARGET = 2,
    SOURCE = 3,
    SMBD = 4,    // the SMB server of a fake session
} NODE_TYPE;

// Where a parameter record comes from.
typedef enum _PARAMETER_PARSE_FLAG {
    PARAMETER_FROM_CMD = 0,
    PARAMETER_FROM_SCRIPT = 1,
    PARAMETER_FROM_SCRIPT_CHECK = 2,
} PARAMETER_PARSE_FLAG;

// One row of the keyword table of the older job-script parser.
typedef struct _PARA_ATTRIBUTES {
    const char* name;
    int type;
    int id;
} PARA_ATTRIBUTES;

typedef struct _tag_st_session {
    int session_type;
    int advance_session_type;
    SESSION_FORMAT session_format;
    int session_location_enable;
    int session_location_type;
    char session_location[4097];
    int session_location_is_remote_flag;
    int session_location_username_enable;
    char session_location_username[129];
    int session_location_passwd_enable;
    char session_location_passwd[129];
    int arch_enable;
    char arch[129];
    int recovery_machine_enable;
    char recovery_machine[129];
    int recovery_point_enable;
    char recovery_point[129];
    int exclude_volumes_enable;
    char exclude_volumes[40961];
    int exclude_files_enable;
    char* exclude_files;
    int include_volumes_enable;
    char include_volumes[40961];
    int encrypt_algo_enable;
    char encrypt_algo[129];
    int encrypt_passwd_enable;
    char encrypt_passwd[129];
    int compress_enable;
    int compress_level;
    int uuid_enable;
    char uuid[129];
    int jobname_enable;
    char jobname[129];
    int hostname_enable;
    char hostname[129];
    int network_enable;
    char network[4097];
    int restore_file_count;
    char (*restore_files)[4096];
    int uefi;
    INT64 jobid;
    char pre_job_scripts[129];
    int pre_job_scripts_enable;
    char post_system_scripts[129];
    int post_system_scripts_enable;
    char post_job_scripts[129];
    int post_job_scripts_enable;
    char pre_snapshot_scripts[129];
    int pre_snapshot_scripts_enable;
    char post_snapshot_scripts[129];
    int post_snapshot_scripts_enable;
    char svr_pre_job_scripts[129];
    int svr_pre_job_scripts_enable;
    char svr_post_job_scripts[129];
    int svr_post_job_scripts_enable;
    char share_job_scripts[129];
    int share_job_scripts_enable;
    char shareUser[129];
    char sharePasswd[129];
    char shareOption[129];
    int shareOption_enable;
    int lengthOftime;
    int source_machine_hypervisor_type;
} st_session, *pst_session;

typedef struct _tag_st_node {
    int mac_enable;
    char hostname[129];
    int host_enable;
    char username[129];
    int user_enable;
    char passwd[129];
    int passwd_enable;
    unsigned port;
    int port_enable;
    char restore_target_dir[4097];
    int restore_dup_option;
    int restore_estimate_option;
    int restore_strip_option;
    int restore_original;
    int wol_enable;
    char hostuuid[128];
    char original_username[129];
    int original_user_enable;
    char original_passwd[129];
    int original_passwd_enable;
} st_node, *pst_node, st_server, st_target, st_source;

typedef struct _tag_node_base_info {
    char hostname[129];
    int host_enable;
    char username[33];
    int user_enable;
    char passwd[129];
    int passwd_enable;
    unsigned port;
    int port_enable;
} st_node_base_info;

typedef struct _st_data_store {
    char uuid[128];
    char share_folder[4096];
    char username[32];
    char passwd[129];
    int dedup_enabled;
    char data_store_pwd[128];
    char ds_name[128];
} st_data_store;

typedef struct _st_rps {
    st_node_base_info server_info;
    char uuid[128];
    char ds_mountpoint[4096];
    st_data_store data_store;
    RPS_PROTOCOL_TYPE protocol_type;
    int webservice_port;
} st_zel, *pst_zel;

typedef struct _st_fake_session {
    st_node fserver;
    char session_location[4097];
} st_fake_session;

typedef struct _tag_st_config {
    int log_file_enable;
    char log_file[4097];
    int log_level_enable;
    int log_level;
    int remote_enable;
    int rescue_reboot_enable;
    int bootlater_enable;
    int verbose_enable;
    int jobscript_enable;
    int checkjobscript_enable;
    char jobscript_file[4097];
    int help_enable;
    int jobType;
    int changesetting;
    int job_method;
    char lang[129];
    char server_tmzone;
    int snapshot_all_enable;
    char snapshot_cow_path[4097];
    int managed_by_console;
    int cloud_enable;
    int failjob_timeout;
    int rto_timeout;
    char cloud_server[129];
    char cloud_server_user[129];
    int cloud_server_passwd_enable;
    char cloud_server_passwd[129];
    char job_batch_id[129];
    int job_batch_id_enable;
    int deletesign;
    int restore_to_exist_system;
} st_config, *pst_config;

typedef struct _tag_st_backup_config {
    int recovery_set_count;
    char recovery_set_startflag;
    char exist_fullschedule_job;
    int throughput_limit;
    int manage_recovery_enabled;
    char* throttling_cfg;   // throttling_size + 1 bytes
    int throttling_size;
    int local_metadata;
} st_backup_config, *pst_backup_config;

typedef struct _tag_st_restore_config {
    int ip_location;
    char reset_for_user[129];
    char new_password[129];
    char exclude_disks[4097];
    char* source_name;
    char* source_uuid;
} st_restore_config;

typedef struct _tag_st_vm {
    int servertype_enable;
    char servertype[129];
    int serverhost_enable;
    char serverhost[129];
    int serveruser_enable;
    int serverport;
    int serverport_enable;
    char serveruser[129];
    int serverpasswd_enable;
    char serverpasswd[129];
    int name_enable;
    char name[129];
    int uuid_enable;
    char uuid[129];
    int memory_enable;
    char memory[129];
    int disklist_enable;
    char disklist[4097];
    int cfgnic_enable;
    char cfgnic[129];
    int srcpvm_enable;
    char srcpvm[129];
    int ostype_enable;
    char ostype[129];
    int network_enable;
    char network[129];
    int forcestop_enable;
    char forcestop[129];
} st_vm;

typedef struct _tag_st_rman {
    int backup_oracle_enable;
    char oracle_usr[129];
} st_rman;

typedef struct _tag_st_rara_backup_info {
    char disksInfo[4096];
    char sysVersion[128];
    char encryptPwdHash[128];
    int encryptType;
    int compressLevel;
} st_rara_backup_info, *pst_rara_backup_info;

typedef struct _tag_st_param {
    st_session session;
    st_server server;
    st_zel zel;
    st_target target;
    st_source source;
    st_config config;
    st_backup_config backup_config;
    st_restore_config restore_config;
    st_vm vm;
    st_fake_session fsession;
    st_rman rman;
    st_rara_backup_info rara_backup_info;
    char program_name[129];
} st_param, *pst_param;

// A new, uninitialised record from malloc (null when memory is short); the
// caller zeroes it and frees it with free() after FreeParamResource.
ZEL_C_API pst_param MallocParamResource(void);

// Releases the heap members of the record and nulls the pointers: the
// exclude-file list (when enabled), the throttling policy (when its size is
// above 0), the restore source's name and UUID. A second call does nothing.
ZEL_C_API void FreeParamResource(pst_param param);
