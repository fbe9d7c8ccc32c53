// The forge's open changes in the sensor's own record.
#include "harness/forge_lister.h"

namespace harbinet::harness {

// Passes the forge's answer on in the overlap sensor's own type. A forge error goes back
// unchanged, and no open changes give an empty list, not an error.
base::Result<std::vector<ChangeFiles>> ForgeChangeLister::ListOpenChanges(
    const base::Context& ctx, std::string_view repoDir, std::string_view repoSlug) const {
  auto changes = forge_->ListOpenChanges(ctx, repoDir, repoSlug);
  if (!changes) return base::fail(changes.error());
  std::vector<ChangeFiles> out;
  out.reserve(changes->size());
  // The strings and file lists are moved out, which is fine because `changes` is local and not
  // read again.
  for (auto& c : *changes) {
    out.push_back(ChangeFiles{
        .Number = c.Number, .HeadBranch = std::move(c.HeadBranch), .Files = std::move(c.Files)});
  }
  return out;
}

// The null is passed on so that DefaultRegistryWithForge can choose its other fetcher.
std::shared_ptr<const ChangeLister> ChangeListerOf(std::shared_ptr<const forge::Provider> forge) {
  if (!forge) return nullptr;
  return std::make_shared<const ForgeChangeLister>(std::move(forge));
}

}  // namespace harbinet::harness
