// A forge driver as the pr-overlap sensor's ChangeLister, so that the work loop hands its
// forge to the sensor registry:
//
//   auto forge = forge::registry::New(cfg, manager);
//   SensorRegistry reg = DefaultRegistryWithForge(ChangeListerOf(*forge));
//
// The GitHub driver lists the changed files of each open pull request; the Gitea driver
// lists none, so on Gitea the sensor finds no overlap.
#pragma once

#include <memory>

#include "forge/provider.h"
#include "harness/sensor_pr_overlap.h"

namespace harbinet::harness {

class ForgeChangeLister : public ChangeLister {
 public:
  explicit ForgeChangeLister(std::shared_ptr<const forge::Provider> forge)
      : forge_(std::move(forge)) {}
  [[nodiscard]] base::Result<std::vector<ChangeFiles>> ListOpenChanges(
      const base::Context& ctx, std::string_view repoDir, std::string_view repoSlug) const override;

 private:
  std::shared_ptr<const forge::Provider> forge_;
};

// The lister of `forge`; null when `forge` is null (the registry then asks gh).
std::shared_ptr<const ChangeLister> ChangeListerOf(std::shared_ptr<const forge::Provider> forge);

}  // namespace harbinet::harness
