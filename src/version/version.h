// The build identity of this program, fixed when it is built.
//
//   fmt::print("harbinet-runner {} (commit={} built={})\n",
//              version::Version, version::GitCommit, version::BuildTime);
#pragma once

namespace harbinet::version {

// The release, such as "0.7.0".
extern const char* const Version;
// The short commit hash of the source tree, or "unknown" outside a checkout.
extern const char* const GitCommit;
// When this commit was first built, as an RFC 3339 UTC time stamp.
extern const char* const BuildTime;

}  // namespace harbinet::version
