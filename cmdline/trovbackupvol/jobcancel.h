// Cancellation of the job. The cancel signal (SIGUSR2, see zellock.h) and
// the copy-on-write space monitor thread both end a job; the job-cancelled
// flag records that the job is to stop. It only ever goes from 0 to 1, and
// every copy loop and every wait of the job polls it.
#pragma once

// Sets the job-cancelled flag (any thread).
void SetJobCancelledFlag();
// 1 once the flag is set, else 0.
int IsJobCancelled();

// The check of a copy loop, once per window or chunk: true when the loop
// must stop. A cancel signal that arrived sets the flag; either cause is
// logged.
bool CopyCancelled();

// The check of a wait: true when the cancel signal arrived or the flag is
// set. Nothing is logged or set.
bool StopRequested();
