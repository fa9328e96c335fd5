// Every activity message the backup program writes: its key, its numeric
// code and the types of the values its call sites format into the text, in
// order ('s' text, 'd' integer, 'f' double). The unit names of the size
// texts have code 0 and take no value.
#pragma once

struct MessageSite {
    const char* key;
    int code;
    const char* values;
};

inline const MessageSite kMessageSites[] = {
    {"SIZE_UNIT_TB_TXT", 0, ""},
    {"SIZE_UNIT_GB_TXT", 0, ""},
    {"SIZE_UNIT_MB_TXT", 0, ""},
    {"SIZE_UNIT_KB_TXT", 0, ""},
    {"SIZE_UNIT_BYTE_TXT", 0, ""},
    // Snapshots, cache file, file exclusion inside the snapshot, writers.
    {"BACKUP_LEGACY_SNAPSHOT_BUSY", 2044, "s"},
    {"LOCAL_NO_ENOUGH_SPACE_FOR_SNAPSHOT_TXT", 2020, "s"},
    {"BACKUP_BTRFS_VOLUME_NOT_SUPPORT_EXCLUDED", 2040, ""},
    {"EXCLUDE_FILES_FAILED_TXT", 2035, "s"},
    {"UMOUNT_SNAPSHOT_DEVICE_FAIL_TXT", 2032, "s"},
    {"BACKUP_LOCK_NOT_SUPPORT", 2019, ""},
    {"RUN_CLT_PRESNAP_SCRIPT_SUCCESS_TXT", 14002, "ss"},
    {"RUN_CLT_PRESNAP_SCRIPT_FAIL_TXT", 4008, "ss"},
    {"RUN_CLT_POSTSNAP_SCRIPT_SUCCESS_TXT", 14003, "ss"},
    {"RUN_CLT_POSTSNAP_SCRIPT_FAIL_TXT", 4009, "ss"},
    {"TROV_PREPOST_SCRIPT_RESULT_TXT", 14006, "s"},
    {"BACKUP_READ_SNAPSHOT_FAILED_TXT", 2008, "s"},
    {"BACKUP_LOCATION_NETWORK_CONNECT_FAILED", 2018, ""},
    {"BACKUP_SCHEDULED_THROTTLING_BANDWIDTH_TXT", 12049, "d"},
    {"BACKUP_SCHEDULED_NO_THROTTLING_TXT", 12050, ""},
    // Job driver: destination, recovery point and backup decisions.
    {"TARGET_DIRECTORY_NOT_EXIST", 2023, "ss"},
    {"MOUNT_RESULT_FAIL_TXT", 3000, "ss"},
    {"RPS_SERVER_CONNECT_FAILED", 2037, "s"},
    {"BACKUP_WRITTING_LOCK_LOCKED_BY_JOB", 2047, "ds"},
    {"BACKUP_WRITTING_LOCK_FAILED", 2046, ""},
    {"FAILED_TO_EXCLUDE_TEMPORARY_VOL", 2048, ""},
    {"BACKUP_NO_VOLUME_BACKUP_TXT", 2014, ""},
    {"EXCLUDE_FILES_TXT", 12029, "s"},
    {"RUN_CLT_PREJOB_SCRIPT_SUCCESS_TXT", 14000, "ss"},
    {"RUN_CLT_PREJOB_SCRIPT_FAIL_TXT", 4006, "ss"},
    {"BACKUP_HAVE_EXPIRED_RECOVERY_SET_TXT", 12028, "dd"},
    {"BACKUP_REMOVE_RECOVERY_SET_TXT", 12027, "ss"},
    {"RECOVERYPOINT_TXT", 13003, "s"},
    {"RUN_BACKUPJOB_TXT", 12011, "s"},
    {"BACKUP_SET_STARTFLAG_CHANGE_TXT", 12018, ""},
    {"BACKUP_TYPE_CHANGE_INC_TO_VERIFY_TXT", 12022, "s"},
    {"BACKUP_TYPE_CHANGE_INC_TO_FULL_DUE_FIRST_TXT", 12025, "s"},
    {"BACKUP_TYPE_CHANGE_VERIFY_TO_FULL_DUE_FIRST_TXT", 12026, "s"},
    {"BACKUP_TYPE_CHANGE_INC_TO_FULL_FOR_EXCLUDE_TXT", 12030, ""},
    {"BACKUP_TYPE_CHANGE_VERIFY_TO_FULL_FOR_EXCLUDE_TXT", 12031, ""},
    {"BACKUP_TYPE_CHANGE_INC_TO_FULL_DEDUP_TXT", 12045, "s"},
    {"BACKUP_TYPE_CHANGE_INC_TO_FULL_KELVO_TXT", 12046, ""},
    {"BACKUP_TYPE_CHANGE_INC_TO_FULL_TXT", 12023, ""},
    {"BACKUP_TYPE_CHANGE_VERIFY_TO_FULL_DEDUP_TXT", 12044, ""},
    {"BACKUP_TYPE_CHANGE_VERIFY_TO_FULL_KELVO_TXT", 12047, ""},
    {"BACKUP_TYPE_CHANGE_VERIFY_TO_FULL_TXT", 12024, ""},
    {"KELVO_NODE_UNDER_DELETION", 2041, ""},
    {"NO_ENOUGH_SPACE_TXT", 3008, "sss"},
    {"BACKUP_JOB_TYPE_FULL_TXT", 12015, ""},
    {"BACKUP_JOB_TYPE_INC_TXT", 12016, ""},
    {"BACKUP_JOB_TYPE_VERIFY_TXT", 12017, ""},
    // Job driver: volume loop, result and clean-up.
    {"BACKUP_VOLUME_BEGINNING_TXT", 12019, "s"},
    {"BACKUP_VOLUME_END_SUCCESS_TXT", 12020, "s"},
    {"BACKUP_SNAPSHOT_BUSY", 2043, ""},
    {"RUN_BACKUPJOB_RESULT_SUCCESS_TXT", 12012, "s"},
    {"BACKUP_NO_SPACE_LEFT", 2017, ""},
    {"BACKUP_CAN_NOT_ACCESS_DESTINATION_TXT", 2027, ""},
    {"KELVO_DEDUP_HASH_FULL", 2039, ""},
    {"RUN_BACKUPJOB_RESULT_FAIL_TXT", 2003, "s"},
    {"RUN_CLT_POSTJOB_SCRIPT_SUCCESS_TXT", 14001, "ss"},
    {"RUN_CLT_POSTJOB_SCRIPT_FAIL_TXT", 4007, "ss"},
    // Volume selection and exclusion lists.
    {"BACKUP_EXCLUDE_BTRFS_SUB_VOLUME", 2042, "s"},
    {"BTRFS_MD_NOT_SUPPORT_TXT", 2036, "s"},
    {"EXCLUDE_VOLUME_FOR_SESSION_LOCATION", 2016, "ss"},
    {"MTAB_INVALID_ENTRY_TXT", 2038, "s"},
    {"BACKUP_RESTVOL_BEING_RUNNING", 2034, "s"},
    {"CANT_DO_BMR_ROOT", 2006, ""},
    {"CANT_DO_BMR_BOOT", 2007, ""},
    {"EXCLUDE_VOLUME_LOG", 12014, "s"},
    {"INCLUDE_VOLUME_NOT_MOUNTED", 2049, "s"},
    {"INVALID_EXCLUDE_FILES_TXT", 2031, "s"},
    {"CANT_DO_BMR_BOOT_FOLDER", 2033, ""},
    // Job result summary and the copy-on-write space monitor.
    {"KELVO_TOTAL_PROCESS_DATA_TXT", 12038, "sf"},
    {"KELVO_BACKUP_SUMMARY_COMPRESS_TXT", 12041, "ss"},
    {"KELVO_DEDUP_BACKUP_SUMMARY_DEDUP_TXT", 12039, "ss"},
    {"KELVO_DEDUP_BACKUP_SUMMARY_COMPRESS_TXT", 12040, "ss"},
    {"KELVO_TOTAL_WRITEN_DATA_TXT", 12043, "ss"},
    {"BACKUP_FINISH_STATISTIC_TXT", 12021, "sssff"},
    {"BACKUP_VOLUME_SIZE_MAY_NOT_ENOUGH", 12051, "ss"},
};
