// The product's components beside the program: the agent daemon trovagent,
// which serves the snapshot client during the job, and the boot-recovery
// component's control device.
#pragma once

// "trovagent start"; the result is not examined.
void start_trovagent();

// "trovagent stop". When that succeeds but a trovagent process is still
// listed at five checks 2 seconds apart, "killall trovagent" and then
// SIGKILL to every trovagent process still there. A failing stop is only
// logged.
void stop_trovagent();

// The auto-recovery end-I/O address that the boot-recovery device
// "/dev/instbmrctl" gives for the snapshot driver (reached through the
// control-device seam); null when the device is missing or the request
// fails.
void* trov_get_autorecovery_endio();
