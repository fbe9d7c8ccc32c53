// Command-line parsing and the help text.
#include "sandbox/options.h"

#include <arpa/inet.h>

#include <charconv>

namespace harbinet::sandbox {

namespace {

// Turns the command line into an Options value, stopping at the first argument it can't accept.
// parseOptions walks the arguments and hands the value of --listen to parseListen, which splits it
// and uses this check on the host. inet_pton reads only numeric addresses, so no name lookup takes
// place.
bool numericHost(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// Writes into only after both host and port have passed, so a failure leaves the earlier settings
// as they were.
base::Status parseListen(std::string_view text, Options& into) {
  auto bad = [&](std::string why) {
    return base::fail("--listen " + std::string(text) + ": " + why);
  };
  // The last colon is the separator, since IPv6 hosts contain colons themselves: "[::1]:0" splits
  // into "[::1]" and "0".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("expected HOST:PORT, for example 127.0.0.1:0");
  std::string host(text.substr(0, colon));
  std::string_view portText = text.substr(colon + 1);
  // inet_pton refuses brackets, so they are taken off. The length test keeps front() and back()
  // away from an empty host, as in ":80", which numericHost then turns down.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  if (!numericHost(host)) return bad("the host must be an IP address or localhost");
  int port = -1;
  auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character it can't use, so the end check is what refuses "80x".
  // A number too large for int comes back in err, and "-1" parses but fails the range.
  if (portText.empty() || err != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535) {
    return bad("the port must be a number from 0 to 65535 (0 picks a free port)");
  }
  into.host = host;
  into.port = port;
  return {};
}

// Options may repeat, and the last one wins.
base::Result<Options> parseOptions(std::span<char* const> args) {
  Options opts;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool inlineValue = false;
    // Splits at the first equals sign only: "--seed=a=b.json" gives "--seed" and "a=b.json".
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    // Call it at most once per option: without an inline value it moves i, so the loop then skips
    // the argument it took. "--seed=" counts as an inline empty value and does not reach for the
    // next argument.
    auto takeValue = [&]() -> base::Result<std::string> {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) return base::fail(arg + " needs a value");
      return std::string(args[++i]);
    };
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on after this, so a bad argument later on the line still yields an error
      // instead of the help text.
      opts.help = true;
    } else if (arg == "--listen") {
      auto v = takeValue();
      if (!v) return base::fail(v.error());
      if (auto st = parseListen(*v, opts); !st) return base::fail(st.error());
    } else if (arg == "--seed") {
      auto v = takeValue();
      if (!v) return base::fail(v.error());
      // An empty seedPath means "no seed" to main, so accepting one here would silently start an
      // empty platform.
      if (v->empty()) return base::fail("--seed needs a file name");
      opts.seedPath = *v;
    } else if (arg == "--quiet" && !inlineValue) {
      opts.quiet = true;
    } else if (arg == "--open-control" && !inlineValue) {
      opts.openControl = true;
    } else {
      // Flags given a value, such as "--quiet=1", end up here too. The message uses args[i]
      // because arg has lost the part after the equals sign.
      return base::fail("unknown argument " + std::string(args[i]));
    }
  }
  return opts;
}

// The default address is spelled out by hand and has to follow the defaults in Options.
std::string usageText() {
  return R"(usage: keldra-sandbox [--listen HOST:PORT] [--seed FILE] [--quiet] [--open-control]

A small in-memory emulation of the Keldra platform's REST interface, for dry runs of
the runner and for tests. It prints the address it serves on as its first line of
standard output, then serves until SIGINT or SIGTERM.

  --listen HOST:PORT  where to listen (default 127.0.0.1:8484; port 0 picks a free port)
  --seed FILE         JSON seed with users, agents, workspaces, boards, cards,
                      repositories, notes, loops and approvals (see
                      sandbox/seeds/basic.json); without it the platform is empty
  --quiet             no line per call or change on standard error
  --open-control      answer /_sandbox/ calls from other machines too (it asks for no key)
  -h, --help          this text

Control surface (no key):
  GET  /_sandbox/state          the whole state
  GET  /_sandbox/requests       every platform call received (DELETE clears)
  GET  /_sandbox/faults         armed faults (POST arms one, DELETE disarms all)
  POST /_sandbox/agents/ID      change an agent, e.g. {"is_active": false}
  POST /_sandbox/approvals      create an approval; POST .../ID/approve|reject|expire
  PUT  /_sandbox/boards/ID/loop replace a board's loop (null removes it)
  DELETE /_sandbox/reservations let every reservation lapse
  PUT  /_sandbox/workspaces/SLUG replace its workspace_config and/or prompt_configs
)";
}

}  // namespace harbinet::sandbox
