// Aborting the connection a call arrived on, so that the client sees a reset and no
// answer at all (the "reset" fault).
//
//   if (!abortConnection(req)) return errorReply(500, "...");
//
// The HTTP library does not hand its socket to handlers, so the socket is found by the
// call's address pair among the process's descriptors (Linux /proc/self/fd). The
// descriptor is not closed here — the library still owns it — but replaced by an
// unconnected socket; the real connection is dropped with a reset (zero linger).
#pragma once

#include <httplib.h>

namespace harbinet::sandbox {

// False when the connection's socket could not be found or replaced.
bool abortConnection(const httplib::Request& req);

}  // namespace harbinet::sandbox
