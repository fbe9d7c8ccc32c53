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

#include <optional>

#include <httplib.h>

namespace harbinet::sandbox {

// False when the connection's socket could not be found or replaced.
bool abortConnection(const httplib::Request& req);

// Takes the call's connection away from the library (for the event stream's upgrade): the
// result is a descriptor of the caller's own, and the library is left with an unconnected
// socket, so that nothing it writes afterwards reaches the client. Nothing when the socket
// could not be found.
std::optional<int> takeOverConnection(const httplib::Request& req);

}  // namespace harbinet::sandbox
