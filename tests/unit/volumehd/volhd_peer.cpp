// volhd_peer UUID VOLUME: opens the job and volume segments of a job that
// another process created, prints what it reads as one line
//     stage status recovery errnm vol_size data_size processed start current inactive
// and then updates them with fixed values (stage 7, status 8, recovery 9,
// errnm 10, data_size 5000000000, +123 processed, inactive 1). Exit status 0,
// or 1 when the segments cannot be opened.
#include <inttypes.h>
#include <stdio.h>

#include "volumehd.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    pvolhd hd = volhd_open(argv[1], argv[2], 1, 1, 0);
    if (!hd) return 1;
    common_status c = {};
    vol_status v = {};
    volhd_get_common_status(hd, &c);
    volhd_get_vol_status(hd, &v);
    printf("%d %d %d %d %" PRIu64 " %" PRIu64 " %" PRIu64 " %u %u %d\n", c.stage, c.status, c.recovery, c.errnm,
           v.vol_size, v.data_size, v.processed_size, v.start_time, v.current_time, v.vol_inactive);
    int rc = volhd_update(hd, 7, 8, 9, 10, 5000000000ULL, 123, 1);
    volhd_close(hd);
    return rc == 0 ? 0 : 1;
}
