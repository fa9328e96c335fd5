// The sync and unsync hooks of a database for a volume: "trovsyndb.sh" and
// "trovunsyndb.sh" from SYN_DB_TOOL_DIR (when set and not empty) or the
// program's own directory, run by argument vector with the volume name and
// the job script path. No job step calls these.
#pragma once

#include <string>

class app_writer {
public:
    // A null argument counts as empty.
    app_writer(const char* volume_name, const char* job_script);

    // The sync (unsync) hook with this object's volume name and job script.
    int syn();
    int unsyn();

    // Run the hook with volume_name and job_script as its two arguments.
    // 0 when it exits with 0 or is not there (nothing run); -1 for a null
    // argument, an unknown program directory or a hook that fails.
    static int run_syn_db_tool(const char* volume_name, const char* job_script);
    static int run_unsyn_db_tool(const char* volume_name, const char* job_script);

private:
    std::string m_volume_name;
    std::string m_job_script;
};
