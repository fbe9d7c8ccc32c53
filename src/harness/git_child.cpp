// The sensors' own git children.
#include "harness/git_child.h"

#include "base/paths.h"
#include "base/text.h"
#include "git/env.h"
#include "telemetry/logger.h"

namespace harbinet::harness {

namespace {

// Runs git for the sensors and turns what it prints into usable text. RunGit joins fixed and
// caller arguments, derives the ceiling from the working directory and returns the outcome
// unjudged, so its callers must check it. The other functions work on text from such a run: one
// decodes a printed path, the other picks the words for an error. No state is kept between calls.
std::string ceilingOf(std::string_view workingDir) {
  auto abs = base::absolute(workingDir);
  if (!abs || *abs == "/") return "";
  auto slash = abs->rfind('/');
  // "/work/card" gives "/work"; "/repo" has its last slash at 0 and gives "/", where the plain
  // substr would give an empty text.
  return slash == 0 ? "/" : abs->substr(0, slash);
}

}  // namespace

base::ProcessOutcome RunGit(const base::Context& ctx, std::string_view workingDir,
                            const std::vector<std::string>& args,
                            std::function<void(std::string_view)> onLine) {
  log::debug("exec", {{"cmd", "git"}, {"args", args}, {"dir", workingDir}});
  // The hardened arguments come first, since git takes its global options only before the
  // subcommand in `args`.
  base::Command cmd{.program = "git", .args = git::HardenedGitArgs()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = git::SubprocessEnv(ceilingOf(workingDir));
  cmd.dir = std::string(workingDir);
  cmd.on_line = std::move(onLine);
  return base::run_process(ctx, cmd);
}

std::string UnquoteGitPath(std::string_view text) {
  auto stripped = [&] {
    std::string_view s = text;
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
  };
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return stripped();
  std::string_view body = text.substr(1, text.size() - 2);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') return stripped();  // an unescaped quote: not git's form
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the very end escapes nothing, so the text is not a quoted form.
    if (++i == body.size()) return stripped();
    char e = body[i];
    static constexpr std::string_view kFrom = "abfnrtv\"\\";
    static constexpr std::string_view kTo = "\a\b\f\n\r\t\v\"\\";
    if (auto k = kFrom.find(e); k != std::string_view::npos) {
      out += kTo[k];
    } else if (e >= '0' && e <= '3' && i + 2 < body.size() && body[i + 1] >= '0' &&
               body[i + 1] <= '7' && body[i + 2] >= '0' && body[i + 2] <= '7') {
      // Three octal digits make one byte: \303 is 3*64 + 0*8 + 3 = 195. A first digit above 3
      // would exceed 255 and is refused above.
      out += static_cast<char>(((e - '0') << 6) | ((body[i + 1] - '0') << 3) | (body[i + 2] - '0'));
      i += 2;
    } else {
      return stripped();
    }
  }
  return out;
}

std::string RunFailureText(const base::ProcessOutcome& out) {
  std::string_view err = base::trim_space(out.stderr_tail);
  if (!err.empty()) return std::string(err);
  return out.error ? out.error->message() : std::string();
}

}  // namespace harbinet::harness
