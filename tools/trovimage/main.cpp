// trovimage: list, restore and verify the recovery points of a destination
// that the engine stand-in wrote.

#include <stdio.h>
#include <string.h>

#include <string>

#include "imagetool.h"

namespace {

void Usage(FILE* to) {
    fputs("Usage: trovimage list DEST\n"
          "       trovimage restore RECOVERY_POINT IMAGE OUT\n"
          "       trovimage verify RECOVERY_POINT\n"
          "\n"
          "list     the nodes, recovery points and images below DEST (a destination root,\n"
          "         a node directory or its ZIzire directory), with state, parent and size\n"
          "restore  writes the whole volume of IMAGE (its name or file) as of RECOVERY_POINT\n"
          "         to OUT, a file (created sparse) or a block device at least as large\n"
          "verify   reads every image of RECOVERY_POINT through its chain and checks it\n"
          "         against its stored index\n"
          "\n"
          "Exit status: 0 done, 1 a problem was found or the work failed, 2 bad usage.\n",
          to);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        Usage(stdout);
        return 0;
    }
    std::string command = argc >= 2 ? argv[1] : "";
    if (command == "list" && argc == 3) return trovimage::List(argv[2]);
    if (command == "restore" && argc == 5) return trovimage::Restore(argv[2], argv[3], argv[4]);
    if (command == "verify" && argc == 3) return trovimage::Verify(argv[2]);
    Usage(stderr);
    return 2;
}
