// Allocation and release of the parameter record.

#include <stdlib.h>

#include "zelutil.h"

extern "C" {

pst_param MallocParamResource(void) { return static_cast<pst_param>(malloc(sizeof(st_param))); }

void FreeParamResource(pst_param param) {
    if (!param) return;
    if (param->session.exclude_files_enable && param->session.exclude_files) {
        free(param->session.exclude_files);
        param->session.exclude_files = nullptr;
    }
    if (param->backup_config.throttling_size > 0 && param->backup_config.throttling_cfg) {
        free(param->backup_config.throttling_cfg);
        param->backup_config.throttling_cfg = nullptr;
    }
    free(param->restore_config.source_name);
    param->restore_config.source_name = nullptr;
    free(param->restore_config.source_uuid);
    param->restore_config.source_uuid = nullptr;
}

}  // extern "C"
