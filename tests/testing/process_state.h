// Whether a process still runs, for tests that check that a child's descendants are gone.
#pragma once

namespace harbinet::testing {

// The state letter of a process in /proc ('R', 'S', 'Z', ...), or 0 when it no longer
// exists.
char ProcessState(int pid);

// Waits (up to 10 s) until pid is gone or a zombie nobody reaped yet.
bool WaitProcessGone(int pid);

}  // namespace harbinet::testing
