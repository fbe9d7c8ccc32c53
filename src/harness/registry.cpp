// The sensor registry and the built-in sensors' manifests.
#include "harness/registry.h"

#include <algorithm>

#include "base/text.h"
#include "harness/sensor_conflict.h"
#include "harness/sensor_gotest.h"

namespace harbinet::harness {

// Maps sensor names to factories and fills that map with the built-in sensors. Registration stores
// a constructor, with or without a manifest; Build looks it up and calls it, while Catalog reads
// the manifests alone. The manifest functions describe options for display and do not configure a
// sensor, so their defaults have to be kept in step with those the sensors read. The methods take
// no lock, so registration must be finished before the map is read from several tasks.
void SensorRegistry::Register(std::string name, SensorConstructor constructor) {
  // The manifest stays empty, and replacing an entry made by RegisterFactory also drops that
  // entry's manifest, so the sensor leaves the catalogue.
  entries_.insert_or_assign(std::move(name), SensorFactory{.Constructor = std::move(constructor)});
}

void SensorRegistry::RegisterFactory(SensorFactory factory) {
  // The name is copied, not moved: a manifest that lost its name would be skipped by Catalog.
  std::string name = factory.Manifest.name;
  entries_.insert_or_assign(std::move(name), std::move(factory));
}

base::Result<std::unique_ptr<Sensor>> SensorRegistry::Build(std::string_view name,
                                                            const base::json::Value& config) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return base::fail("unknown sensor: " + base::quote(name));
  // A new sensor is made on each call, and a constructor's error is returned without added
  // context. The entry must hold a callable, as an empty std::function throws when called.
  return it->second.Constructor(config);
}

bool SensorRegistry::Has(std::string_view name) const { return entries_.contains(name); }

std::vector<SensorManifestEntry> SensorRegistry::Catalog() const {
  std::vector<SensorManifestEntry> out;
  for (const auto& [name, factory] : entries_) {
    if (!factory.Manifest.name.empty()) out.push_back(factory.Manifest);
  }
  std::ranges::sort(out, {}, &SensorManifestEntry::name);
  return out;
}

// GoTestSensor's constructor repeats these defaults. A change here alone would make the catalogue
// show "120s" while the sensor uses another value.
SensorManifestEntry GoTestManifest() {
  return SensorManifestEntry{
      .name = std::string(kGoTestName),
      .kind = std::string(KindName(SensorKind::kComputational)),
      .default_config = {{"packages", "./..."}, {"timeout", "120s"}, {"tags", ""}},
      .config_schema = {{"packages", "string"}, {"timeout", "string"}, {"tags", "string"}},
      .description = "Runs Go tests via `go test -json` and fails on any test failure."};
}

// NewConflictCheckSensor holds the same "main" and "30s"; change both together.
SensorManifestEntry ConflictCheckManifest() {
  return SensorManifestEntry{.name = std::string(kConflictCheckName),
                             .kind = std::string(KindName(SensorKind::kComputational)),
                             .default_config = {{"default_branch", "main"}, {"timeout", "30s"}},
                             .config_schema = {{"default_branch", "string"}, {"timeout", "string"}},
                             .description =
                                 "Runs 'git merge-tree' against the default branch to detect merge "
                                 "conflicts before push. Emits one finding per conflicted file."};
}

// `ignore_pr_number` is the one option here that is not a text, so its default is a JSON number
// and its type "int".
SensorManifestEntry PROverlapManifest() {
  return SensorManifestEntry{
      .name = std::string(kPROverlapName),
      .kind = std::string(KindName(SensorKind::kInferential)),
      .default_config = {{"repo_slug", ""},
                         {"default_branch", "main"},
                         {"ignore_pr_number", 0},
                         {"timeout", "30s"}},
      .config_schema = {{"repo_slug", "string"},
                        {"default_branch", "string"},
                        {"ignore_pr_number", "int"},
                        {"timeout", "string"}},
      .description =
          "Heuristically flags open PRs that touch files overlapping the current "
          "branch's changes. Informational only \u2014 always passes; findings "
          "surface via review/post-action."};
}

// The source of open pull requests is chosen once, here, and the overlap sensors this registry
// builds share it.
SensorRegistry DefaultRegistryWithForge(std::shared_ptr<const ChangeLister> lister) {
  std::shared_ptr<const PRListFetcher> fetcher;
  if (lister) {
    fetcher = std::make_shared<ChangeListerFetcher>(std::move(lister));
  } else {
    fetcher = std::make_shared<GhPRListFetcher>();
  }
  SensorRegistry reg;
  reg.RegisterFactory(
      {.Manifest = GoTestManifest(),
       .Constructor = [](const base::json::Value& config) -> base::Result<std::unique_ptr<Sensor>> {
         // This constructor reports no configuration error. A timeout that does not parse is dealt
         // with later, in GoTestSensor::KillAfter.
         return std::make_unique<GoTestSensor>(config);
       }});
  reg.RegisterFactory(
      {.Manifest = ConflictCheckManifest(),
       .Constructor = [](const base::json::Value& config) -> base::Result<std::unique_ptr<Sensor>> {
         // Here a timeout that does not parse already makes Build fail.
         return NewConflictCheckSensor(config);
       }});
  // The closure owns a share of the fetcher, which keeps it alive after this function returns and
  // in copies of the registry.
  reg.RegisterFactory({.Manifest = PROverlapManifest(),
                       .Constructor = [fetcher](const base::json::Value& config)
                           -> base::Result<std::unique_ptr<Sensor>> {
                         return NewPROverlapSensor(config, fetcher);
                       }});
  return reg;
}

}  // namespace harbinet::harness
