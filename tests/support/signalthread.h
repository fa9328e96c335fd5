// Signals in tests that run threads, made to work the same whether i386
// programs run on the kernel or under qemu-user.
//
// qemu-user (7.2 here) keeps one emulated GDT for all threads of an i386
// process: every clone with CLONE_SETTLS writes the new thread's TLS base
// into the one GDT entry that the %gs of every thread selects, and the
// return from a signal handler (sigreturn) loads %gs again from that entry.
// A thread that returns from a signal handler therefore goes on with the
// thread-local storage of the newest thread of its process, even of one
// that has ended: pthread_self, errno and glibc's thread record are another
// thread's, so joining that thread fails with EDEADLK ("Resource deadlock
// avoided") and its std::thread ends the process. On a kernel that runs
// i386 programs itself, each thread keeps its own.
//
// So a test sends its signals only to the newest thread of the process,
// the one whose TLS that entry holds.
#pragma once

#include <pthread.h>

#include <functional>

namespace trovtest {

// Raises sig on a thread made for it (the newest thread of the process
// while it lives) and returns once that thread has ended.
void RaiseInNewThread(int sig);

// Runs body on a thread made after the one that calls poke with the
// body's thread: poke may send signals to it. Returns when both have ended.
void RunPokedThread(const std::function<void(pthread_t target)>& poke, const std::function<void()>& body);

}  // namespace trovtest
