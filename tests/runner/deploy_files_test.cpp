// The deployment files in deploy/ against the runner itself: their configurations decode
// with the runner's own decoder, each stop allowance outlasts the drain it must wait for,
// the health checks ask the port and path the runner serves, the key comes from a secret,
// and the systemd unit passes systemd's own check where systemd-analyze is installed.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "base/duration.h"
#include "config/config.h"
#include "testing/temp_dir.h"

namespace harbinet {
namespace {

const std::string kDeploy = HARBINET_SOURCE_DIR "/deploy";

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

config::Config decodeRunnerYAML(const std::string& text) {
  config::Config cfg = config::defaults();
  auto st = config::Decode(text, cfg);
  EXPECT_TRUE(st) << st.error().message();
  return cfg;
}

std::chrono::seconds drainOf(const config::Config& cfg) {
  return std::chrono::duration_cast<std::chrono::seconds>(cfg.Daemon.DrainTimeout);
}

// The runner exits at most this long after the drain time-out (the forced shutdown).
constexpr std::chrono::seconds kForcedStopGrace{5};

// key=value lines of a systemd unit (the last value of a key wins, as for these keys).
std::map<std::string, std::string> unitKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const size_t eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

TEST(DeployFiles, SystemdUnit) {
  const std::string unit = readText(kDeploy + "/systemd/harbinet-runner.service");
  ASSERT_FALSE(unit.empty());
  const auto keys = unitKeys(unit);
  const config::Config cfg = decodeRunnerYAML(readText(kDeploy + "/systemd/runner.yaml"));

  EXPECT_EQ(keys.at("Restart"), "on-failure");
  EXPECT_EQ(keys.at("KillSignal"), "SIGTERM");
  EXPECT_EQ(keys.at("NoNewPrivileges"), "yes");
  EXPECT_EQ(keys.at("ProtectSystem"), "strict");
  EXPECT_NE(keys.at("User"), "root");
  auto stop = base::parse_duration(keys.at("TimeoutStopSec"));
  ASSERT_TRUE(stop.has_value());
  EXPECT_GT(*stop, cfg.Daemon.DrainTimeout + kForcedStopGrace);
  // The clones are the one thing the service writes.
  EXPECT_TRUE(cfg.Git.BaseDir.starts_with(keys.at("ReadWritePaths") + "/")) << cfg.Git.BaseDir;
  // The key reaches the service from a credentials file, not from the unit or runner.yaml.
  EXPECT_TRUE(keys.contains("EnvironmentFile"));
  EXPECT_EQ(cfg.Keldra.APIKey, "");
  EXPECT_NE(readText(kDeploy + "/systemd/credentials.example").find("KELDRA_API_KEY="),
            std::string::npos);
  EXPECT_NE(keys.at("ExecStart").find("-config /etc/harbinet-runner/runner.yaml"),
            std::string::npos);
}

// systemd's own reading of the unit, with the program path pointed at the built runner
// (verify insists that it exists). Warnings count as failures.
TEST(DeployFiles, SystemdVerifiesTheUnit) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  testing::TempDir dir;
  std::string unit = readText(kDeploy + "/systemd/harbinet-runner.service");
  unit = std::regex_replace(unit, std::regex("/usr/local/bin/harbinet-runner"),
                            std::string(HARBINET_BINARY_DIR) + "/harbinet-runner");
  const std::string path = dir.sub("harbinet-runner.service");
  std::ofstream(path) << unit;
  const std::string out = dir.sub("verify.out");
  const int status =
      std::system(("systemd-analyze verify '" + path + "' >'" + out + "' 2>&1").c_str());
  EXPECT_EQ(status, 0) << readText(out);
  EXPECT_EQ(readText(out), "");
}

TEST(DeployFiles, ContainerRecipe) {
  const std::string recipe = readText(kDeploy + "/container/Dockerfile");
  ASSERT_FALSE(recipe.empty());
  const config::Config cfg = decodeRunnerYAML(readText(kDeploy + "/container/runner.yaml"));
  ASSERT_GT(cfg.Daemon.HealthPort, 0);

  int stages = 0;
  std::istringstream lines(recipe);
  for (std::string line; std::getline(lines, line);) stages += line.starts_with("FROM ") ? 1 : 0;
  EXPECT_EQ(stages, 2) << "a build stage and a run stage";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(recipe, m, std::regex("\nUSER ([^\n]+)")));
  EXPECT_NE(m[1], "root");
  EXPECT_FALSE(std::string(m[1]).starts_with("0"));
  ASSERT_TRUE(std::regex_search(recipe, m, std::regex("127\\.0\\.0\\.1:([0-9]+)/healthz")));
  EXPECT_EQ(std::stoi(m[1]), cfg.Daemon.HealthPort);
  EXPECT_NE(recipe.find("STOPSIGNAL SIGTERM"), std::string::npos);
  // git and gh in the image the runner runs in (after the last FROM).
  const std::string runStage = recipe.substr(recipe.rfind("\nFROM "));
  EXPECT_TRUE(std::regex_search(runStage, std::regex("\\bgit gh\\b")));
}

TEST(DeployFiles, KubernetesManifests) {
  const YAML::Node configMap = YAML::LoadFile(kDeploy + "/kubernetes/runner-config.yaml");
  const config::Config cfg = decodeRunnerYAML(configMap["data"]["runner.yaml"].as<std::string>());
  ASSERT_GT(cfg.Daemon.HealthPort, 0);
  // The kubelet probes the pod's address, not the loopback.
  EXPECT_EQ(cfg.Daemon.HealthBind, "0.0.0.0");

  const YAML::Node deployment = YAML::LoadFile(kDeploy + "/kubernetes/deployment.yaml");
  EXPECT_GE(deployment["spec"]["replicas"].as<int>(), 2);
  const YAML::Node pod = deployment["spec"]["template"]["spec"];
  EXPECT_GT(std::chrono::seconds(pod["terminationGracePeriodSeconds"].as<int>()),
            drainOf(cfg) + kForcedStopGrace);
  EXPECT_TRUE(pod["securityContext"]["runAsNonRoot"].as<bool>());

  const YAML::Node container = pod["containers"][0];
  int healthPort = 0;
  for (const auto& port : container["ports"]) {
    if (port["name"].as<std::string>() == "health") healthPort = port["containerPort"].as<int>();
  }
  EXPECT_EQ(healthPort, cfg.Daemon.HealthPort);
  for (const char* probe : {"livenessProbe", "readinessProbe"}) {
    EXPECT_EQ(container[probe]["httpGet"]["path"].as<std::string>(), "/healthz") << probe;
    EXPECT_EQ(container[probe]["httpGet"]["port"].as<std::string>(), "health") << probe;
  }

  const YAML::Node secret = YAML::LoadFile(kDeploy + "/kubernetes/secret.example.yaml");
  EXPECT_EQ(container["envFrom"][0]["secretRef"]["name"].as<std::string>(),
            secret["metadata"]["name"].as<std::string>());
  EXPECT_TRUE(secret["stringData"]["KELDRA_API_KEY"]);
  EXPECT_EQ(cfg.Keldra.APIKey, "");

  // The configuration file the runner is told to read is the one the ConfigMap mounts, and
  // the clones go to an emptyDir.
  std::map<std::string, std::string> mounts;
  for (const auto& m : container["volumeMounts"]) {
    mounts[m["name"].as<std::string>()] = m["mountPath"].as<std::string>();
  }
  std::map<std::string, std::string> volumeKinds;
  for (const auto& v : pod["volumes"]) {
    volumeKinds[v["name"].as<std::string>()] = v["emptyDir"] ? "emptyDir" : "configMap";
  }
  const auto args = container["args"].as<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "-config");
  EXPECT_EQ(args[1], mounts.at("config") + "/runner.yaml");
  std::string reposVolume;
  for (const auto& [name, path] : mounts) {
    if (path == cfg.Git.BaseDir) reposVolume = name;
  }
  ASSERT_FALSE(reposVolume.empty()) << "nothing is mounted at " << cfg.Git.BaseDir;
  EXPECT_EQ(volumeKinds.at(reposVolume), "emptyDir");
}

}  // namespace
}  // namespace harbinet
