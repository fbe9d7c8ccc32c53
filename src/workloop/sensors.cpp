// What the loop reads of the sensor registry: the names for validation, the catalogue for
// the heartbeat.
#include "workloop/loop.h"

namespace harbinet::workloop {

SensorCatalog Loop::sensorCatalog() const {
  if (!sensors_) return {};
  return {};
}

std::optional<std::vector<keldra::SensorManifestEntry>> Loop::sensorManifest() const {
  if (!sensors_) return std::nullopt;
  return std::nullopt;
}

}  // namespace harbinet::workloop
