// The sensor registry: sensor name to factory, built once per work loop and only read
// afterwards. Its catalogue (the manifests, sorted by name) goes into every heartbeat.
//
//   SensorRegistry reg = DefaultRegistryWithForge(ChangeListerOf(forge));   // null: gh
//   auto sensor = reg.Build(def.name, def.config);   // "unknown sensor: \"x\"" when missing
//   report.sensor_catalog = reg.Catalog();           // keldra::HealthReport
//
// Build is safe from several tasks at once; Register and RegisterFactory are for set-up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "harness/sensor.h"
#include "harness/sensor_pr_overlap.h"
#include "keldra/health_report.h"

namespace harbinet::harness {

// A sensor as the catalogue describes it: name, kind, default configuration, option types
// and a sentence for humans. The heartbeat's record, shared with the platform client.
using SensorManifestEntry = keldra::SensorManifestEntry;

// Builds a sensor from a configuration object; a null configuration means none was given.
using SensorConstructor =
    std::function<base::Result<std::unique_ptr<Sensor>>(const base::json::Value& config)>;

struct SensorFactory {
  SensorManifestEntry Manifest{};
  SensorConstructor Constructor{};
};

class SensorRegistry {
 public:
  // Stores a constructor without a manifest (replacing any entry of that name): the sensor
  // can be built but is not in the catalogue.
  void Register(std::string name, SensorConstructor constructor);
  // Stores manifest and constructor under the manifest's name, replacing any entry of it.
  void RegisterFactory(SensorFactory factory);

  // The named sensor built with config; "unknown sensor: %q" when nothing is registered
  // under the name, else whatever the constructor says.
  [[nodiscard]] base::Result<std::unique_ptr<Sensor>> Build(std::string_view name,
                                                            const base::json::Value& config) const;
  bool Has(std::string_view name) const;
  // The manifests that have a name, in ascending byte order of the name.
  std::vector<SensorManifestEntry> Catalog() const;

 private:
  std::map<std::string, SensorFactory, std::less<>> entries_;
};

// The manifests of the built-in sensors, in the order they are registered.
SensorManifestEntry GoTestManifest();
SensorManifestEntry ConflictCheckManifest();
SensorManifestEntry PROverlapManifest();

// A registry with "go-test", "conflict-check" and "pr-overlap". The overlap sensor lists
// open pull requests through `lister` (the forge), or through `gh` when it is null.
SensorRegistry DefaultRegistryWithForge(std::shared_ptr<const ChangeLister> lister);

}  // namespace harbinet::harness
