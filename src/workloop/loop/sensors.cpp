// What the loop reads of the sensor registry: the names for validation, the catalogue for
// the heartbeat.
#include "harness/registry.h"
#include "workloop/loop/loop.h"

namespace harbinet::workloop {

SensorCatalog Loop::sensorCatalog() const {
  if (!sensors_) return {};
  return [sensors = sensors_](std::string_view name) { return sensors->Has(name); };
}

std::optional<std::vector<keldra::SensorManifestEntry>> Loop::sensorManifest() const {
  if (!sensors_) return std::nullopt;
  return sensors_->Catalog();
}

}  // namespace harbinet::workloop
