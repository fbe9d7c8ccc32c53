// Flag definitions and the parse step that ends the run on help or misuse.
#include "runner/flags.h"

#include "base/flags.h"

namespace harbinet::runner {
namespace {

// Ties the flags to the fields of RunnerFlags in one place, which both the parse and the usage
// listing use, so the two cannot drift apart. FlagSet writes through the field pointers while
// parsing; parseFlags then adds the leftover arguments and the names that were set. Only the
// syntax is judged here: combinations such as -fix without -doctor parse successfully and are
// refused later by run().
void defineFlags(base::FlagSet& fs, RunnerFlags& f) {
  fs.string_var(&f.config, "config", "", "Path to config YAML file");
  fs.string_var(&f.profile, "profile", "",
                "Named profile to run with: uses <config home>/profiles/<name>/runner.yaml and its "
                "stored credentials. Mutually exclusive with -config.");
  fs.bool_var(&f.discover, "discover", false,
              "Discovery mode: list boards and unassigned cards via MCP, then exit");
  fs.bool_var(&f.doctor, "doctor", false,
              "Doctor mode: read-only check of this machine (coding agents, git, forge CLI, "
              "credentials, backend, MCP config, work dir), then exit. Never starts an agent and "
              "never spends.");
  fs.bool_var(&f.fix, "fix", false,
              "With -doctor: write a working mcp-config.json when none is configured (requires "
              "resolved credentials and uvx on PATH). Meaningless alone \u2014 -fix without "
              "-doctor is an error.");
  fs.bool_var(&f.loop, "loop", false,
              "Loop mode: bind to one board and repeat a headless agent session on an "
              "operator-authored prompt, exiting when the platform loop config disables or a "
              "safety rail trips (see -keep-alive to wait for a re-enable instead)");
  fs.string_var(&f.loopBoard, "loop-board", "",
                "Board ID for -loop mode (overrides keldra.board_ids / platform board_id binding)");
  // The value alone cannot tell an absent flag from an explicit -keep-alive=false; the passed set
  // holds that difference.
  fs.bool_var(&f.keepAlive, "keep-alive", false,
              "With -loop: when the board's loop is switched off, wait for it to be re-enabled "
              "instead of exiting. Safety rails (budget, max_iterations, completion_query) still "
              "exit. Overrides loop_mode.keep_alive only when passed explicitly.");
  fs.bool_var(&f.version, "version", false, "Print version and exit");
  fs.bool_var(&f.noSupervisor, "no-supervisor", false,
              "Disable panic recovery; let the work loop crash on panic (debug only). Also "
              "enabled by KELDRA_NO_SUPERVISOR=1.");
  fs.bool_var(&f.verbose, "verbose", false,
              "Verbose operator output: Debug-level logs + full attrs (UUIDs, paths, internal "
              "IDs). Default emits Info-level with compacted attrs.");
  fs.bool_var(&f.interactive, "interactive", false,
              "Force the interactive setup wizard. Runs by default on a bare invocation from a "
              "terminal; never runs without a TTY on both stdin and stdout.");
}

}  // namespace

std::expected<RunnerFlags, Exit> parseFlags(std::span<const std::string> args, std::ostream& err) {
  // Must live at least as long as the parsing, since fs holds pointers to its fields.
  RunnerFlags flags;
  base::FlagSet fs{std::string(kProgramName)};
  defineFlags(fs, flags);
  if (base::Status st = fs.parse(args); !st) {
    // Help arrives as a parse error but counts as success, so it is singled out before the misuse
    // branch: usage only, status 0.
    if (base::is(st.error(), base::ErrHelp)) {
      err << fs.usage();
      return std::unexpected(Exit{0});
    }
    err << st.error().message() << "\n" << fs.usage();
    return std::unexpected(Exit{2});
  }
  // For "-loop foo -doctor" this holds "foo" and "-doctor", while doctor stays false.
  flags.positional = fs.args();
  // Names are recorded even when the value equals the default: after -keep-alive=false the set
  // contains "keep-alive" although keepAlive is still false.
  fs.visit([&](std::string_view name) { flags.passed.emplace(name); });
  return flags;
}

std::string usageText() {
  // Defining flags needs fields to bind to; nothing is parsed into this record.
  RunnerFlags unused;
  base::FlagSet fs{std::string(kProgramName)};
  defineFlags(fs, unused);
  return fs.usage();
}

}  // namespace harbinet::runner
