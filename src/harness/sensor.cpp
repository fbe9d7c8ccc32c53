// Names of the sensor kinds.
#include "harness/sensor.h"

namespace harbinet::harness {

std::string_view KindName(SensorKind kind) {
  return kind == SensorKind::kInferential ? "inferential" : "computational";
}

}  // namespace harbinet::harness
