// The doctor's entry points.
#include "doctor/run.h"

#include "base/files.h"
#include "base/paths.h"
#include "config/locations.h"
#include "doctor/fix.h"
#include "doctor/report.h"
#include "tui/layout.h"

namespace harbinet::doctor {
namespace {

using credentials::credSource;

// Runs the doctor from start to exit status. A caller first picks the configuration to report on,
// then derives the credentials from it, and passes both with a DoctorEnv to one of the run
// functions. The interactive run wraps the plain one, the fix run repairs before it gathers the
// checks, and the wizard gets a record instead of printed text.
constexpr size_t kMaxConfigBytes = 256 * 1024;

// A bare file name yields ".", so relativeTo always has a directory to join onto.
std::string dirOf(std::string_view path) {
  const std::string cleaned = base::clean(path);
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : cleaned.substr(0, slash);
}

// An empty path stays empty, because joining it would turn "not set" into the directory itself.
// With "/etc/h" as directory, "repos" becomes "/etc/h/repos" and "/srv/repos" is left alone.
void relativeTo(std::string& path, const std::string& dir) {
  if (!path.empty() && !base::is_absolute(path)) path = base::join(dir, path);
}

// Equality with the resolved value is what ties a configured value to the environment. If the
// environment supplied "abc" and the configuration holds "abc", the source is Environment; if the
// configuration holds "xyz", it is ConfigFile.
credSource sourceOf(const std::string& value, const std::string& resolved, credSource how) {
  if (value.empty()) return credSource::NotSet;
  return value == resolved && how == credSource::Environment ? credSource::Environment
                                                             : credSource::ConfigFile;
}

}  // namespace

std::optional<config::Config> doctorConfigForReport(std::string_view path) {
  if (auto cfg = config::Load(path)) return *cfg;
  if (path.empty()) return std::nullopt;
  // The read is bounded at 256 * 1024 = 262144 bytes.
  auto text = base::read_file(path, kMaxConfigBytes);
  if (!text) return std::nullopt;
  // Decoding onto the defaults lets settings that the file leaves out keep their default values.
  config::Config cfg = config::defaults();
  if (!config::Decode(*text, cfg)) return std::nullopt;
  const std::string dir = dirOf(path);
  relativeTo(cfg.Git.BaseDir, dir);
  relativeTo(cfg.LLM.MCPConfigPath, dir);
  return cfg;
}

credentials::Credentials doctorCredentials(const config::Config* cfg, std::string_view homeDir,
                                           std::string_view workingDir,
                                           const credentials::GetenvFunc& getenv) {
  const auto candidates = config::configCandidatePaths(homeDir, workingDir);
  // The full resolution runs even with a configuration at hand, since it supplies the sources to
  // compare with, the configuration path and the fallback MCP path.
  credentials::Credentials resolved = credentials::resolveCredentials(homeDir, candidates, getenv);
  if (cfg == nullptr) return resolved;
  credentials::Credentials c;
  // An unexpanded "${KELDRA_API_KEY}" is no key: reported as missing rather than sent.
  c.APIKey = credentials::usableCredential(cfg->Keldra.APIKey);
  c.APIURL = credentials::usableCredential(cfg->Keldra.APIURL);
  c.Workspace = credentials::usableCredential(cfg->Keldra.WorkspaceSlug);
  c.APIKeySource = sourceOf(c.APIKey, resolved.APIKey, resolved.APIKeySource);
  c.APIURLSource = sourceOf(c.APIURL, resolved.APIURL, resolved.APIURLSource);
  c.WorkspaceSource = sourceOf(c.Workspace, resolved.Workspace, resolved.WorkspaceSource);
  // Unlike the key, URL and workspace, which stay empty when the configuration has no usable
  // value, the MCP path falls back to the resolved one.
  c.MCPConfigPath =
      cfg->LLM.MCPConfigPath.empty() ? resolved.MCPConfigPath : cfg->LLM.MCPConfigPath;
  c.ConfigPath = resolved.ConfigPath;
  return c;
}

int runDoctor(const base::Context& ctx, const config::Config* cfg,
              const credentials::Credentials& creds, const DoctorEnv& env, const tui::Theme& theme,
              std::ostream& out) {
  const auto checks = gatherDoctorChecks(ctx, cfg, creds, env);
  out << renderDoctorReport(theme, checks) << "\n";
  return exitStatus(checks);
}

int runDoctorFix(const base::Context& ctx, const config::Config* cfg,
                 const credentials::Credentials& creds, const DoctorEnv& env,
                 const tui::Theme& theme, std::ostream& out) {
  // The repair must come before the checks are gathered, so that they can be pointed at the new
  // file.
  const fixOutcome fix = fixMCPConfig(creds, env.WorkingDir, env.UvxAvailable);
  // The caller's credentials are const, so the written path goes into a copy.
  credentials::Credentials after = creds;
  if (!fix.WrittenPath.empty()) after.MCPConfigPath = fix.WrittenPath;
  auto checks = gatherDoctorChecks(ctx, cfg, after, env);
  for (checkResult& c : checks) {
    // The repair's own check replaces the gathered one because it may carry advice that a plain
    // check lacks, such as installing uv. The match depends on the label text, so a renamed label
    // must be changed here too.
    if (c.Label == "mcp config") c = fix.Check;
  }
  out << renderDoctorReport(theme, checks) << "\n";
  if (!fix.Note.empty()) {
    out << tui::StatusLine(theme, checkMark(fix.Check), "fix", fix.Note) << "\n";
  }
  // The status is taken after the replacement, so it agrees with the printed report.
  return exitStatus(checks);
}

int runInteractiveDoctor(const base::Context& ctx, const config::Config* cfg,
                         const credentials::Credentials& creds, const DoctorEnv& env,
                         const tui::Theme& theme, std::ostream& out) {
  const int status = runDoctor(ctx, cfg, creds, env, theme, out);
  // Warnings still lead to the "pick a mode" hint; only a failed check asks for fixes first.
  if (status == 0) {
    out << "next: rerun `harbinet-runner` and pick a mode — setup is checked, nothing else to "
           "configure\n";
  } else {
    out << "next: fix the checks above, then rerun `harbinet-runner` to check again and launch\n";
  }
  return status;
}

DoctorReport wizardDoctorReport(const base::Context& ctx, const credentials::Credentials& creds,
                                const DoctorEnv& env) {
  // No configuration is passed, so the work directory comes from the home directory or the /tmp
  // fallback, and the root bypass flag stays false.
  const auto checks = gatherDoctorChecks(ctx, nullptr, creds, env);
  const Verdict v = doctorVerdict(checks);
  DoctorReport report{.Verdict = v.Text, .Failed = v.Failed, .Warned = v.Warned};
  for (const checkResult& c : checks) report.Checks.push_back({c.Label, c.Detail, c.Fix, c.State});
  return report;
}

}  // namespace harbinet::doctor
