// monostamp: prints CLOCK_MONOTONIC as "seconds.nanoseconds" followed by its
// arguments, so that shell scripts of the tests can write lines that merge
// with the traces of the driver emulation and the engine.
#include <stdio.h>
#include <time.h>

int main(int argc, char** argv) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("%lld.%09ld", static_cast<long long>(now.tv_sec), now.tv_nsec);
    for (int i = 1; i < argc; ++i) printf(" %s", argv[i]);
    printf("\n");
    return 0;
}
