// Error lines of the boot-record helpers on standard error, prefixed with
// the source line and file name of the site.
#pragma once

#include <stdio.h>

#define TROVMBR_REPORT(format, ...) \
    fprintf(stderr, "%4d:%-20s " format, __LINE__, __FILE_NAME__ __VA_OPT__(, ) __VA_ARGS__)
