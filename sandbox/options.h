// The command line of keldra-sandbox.
//
//   auto opts = parseOptions({argv + 1, argv + argc});
//   if (!opts) { report(opts.error()); return 1; }
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace harbinet::sandbox {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8484;
  std::string seedPath;  // empty: start with an empty platform
  bool quiet = false;
  bool openControl = false;
  bool help = false;
};

// The arguments after the program name.
[[nodiscard]] base::Result<Options> parseOptions(std::span<char* const> args);
// "HOST:PORT" with a numeric host ("[::1]:0" for IPv6) or "localhost".
[[nodiscard]] base::Status parseListen(std::string_view text, Options& into);

std::string usageText();

}  // namespace harbinet::sandbox
