// Job-script keys and the field names of a job-history record held as text.

#include <string>

#include "legacy_script.h"
#include "zellegacyjobs.h"

// Maps each job-script key to the name of its job-history field, overwriting entries with these
// keys and keeping any others already in content. Always returns 0.
int constructJH(jhXmlContentDef& content) {
    static const char* const pairs[][2] = {
        {"jobtype", "JobType"},
        {"targethost", "TargetServer"},
        {"sessionlocation", "DestinationLocation"},
        {"sessionlocationusername", "DestinationUser"},
        {"sessionlocationpasswd", "DestinationPassword"},
        {"compression", "CompressLevel"},
        {"encryptalgo", "EncryptionAlgoName"},
        {"encryptpasswd", "EncryptionKey"},
        {"cleanIncompleteSession", "CleanIncompleteSession"},
        {"includevolumes", "IncludeVolumes"},
        {"excludevolumes", "ExcludeVolumes"},
        {"logfile", "LogFile"},
        {"loglevel", "LogLevel"},
        {"jobStatus", "Status"},
        {"jobPhase", "JobPhase"},
        {"executeTime", "ExecuteTime"},
        {"finishTime", "FinishTime"},
        {"processedData", "ProcessedData"},
        {"throughput", "Throughput"},
        {"lastResult", "LastResult"},
    };
    for (const auto& pair : pairs) content[pair[0]] = pair[1];
    return 0;
}

// Replaces, in str_xml, the first occurrence of each script key with that key's value; later
// occurrences stay. Matching is on raw text, so a key inside a longer word is replaced there: key
// "loglevel" with value "3" turns the first "loglevel" into "3". Returns -1 when the script cannot
// be read, else 0.
extern "C" int CovertJobscriptToJobHistory(const char* js_filename, std::string& str_xml) {
    std::unique_ptr<ConfigFile> script = trov::legacy::ReadScript(js_filename);
    if (!script) return -1;
    for (const auto& [key, value] : script->contents()) {
        // An empty key would be found at position 0 and put the value in front of the text.
        if (key.empty()) continue;
        size_t at = str_xml.find(key);
        if (at != std::string::npos) str_xml.replace(at, key.size(), value);
    }
    return 0;
}
