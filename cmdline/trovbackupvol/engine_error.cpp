// The engine's last error code.
#include "engine_error.h"

#include "zeljobstate.h"

int ZelLastError() {
    const int code = getZELLastError();
    return code == 0 ? -1 : code;
}
