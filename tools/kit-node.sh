# Sourced by the scripts that run the backup program by hand (make demo, the
# whole-job benchmark): lays a node out as the agent would and exports the
# environment the agent gives the program.
#
# kit_node NODE WORK KIT BUILD EMU: a copy of the client kit KIT under the
# work directory NODE (TARGET_WORK_DIR, with its logs), the server directory
# of BUILD and the stand-ins' record directory under WORK, the driver
# emulation's state directory EMU.
kit_node() {
    mkdir -p "$1/logs" "$2/rec" "$2/zelroot" "$5"
    cp -a "$3" "$1/linux-trov-client"
    cp -a "$4/trovserver" "$2/trovserver"
    export PATH="$1/linux-trov-client:$PATH"
    export LD_LIBRARY_PATH="$1/linux-trov-client"
    export TROV_CLN_HOME="$1/linux-trov-client"
    export TARGET_WORK_DIR="$1" ZEL_LOG_BASE_DIR="$1"
    export ZEL_ROOT_PATH="$2/zelroot" DUDEVOR_HOME="$2/trovserver" LANG=C
    export TROV_SCRIPTS_STANDIN_DIR="$2/rec" TROVAGENT_STANDIN_DIR="$2/rec"
    export TROV_DRIVER_EMULATION="$5"
}
