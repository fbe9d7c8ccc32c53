// The discovery prompt.
#include "runner/discovery.h"

#include <gtest/gtest.h>

namespace harbinet::runner {
namespace {

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The slug goes in as it is, quotes and all, in both places, and nothing of it is read as
// a format.
TEST(DiscoveryPrompt, WorkspaceSlugInsertedUnchanged) {
  for (const std::string slug : {"acme", "ac\"me", "%s %d {{.x}}", ""}) {
    SCOPED_TRACE(slug);
    const std::string prompt = discoveryPrompt(slug);
    EXPECT_NE(prompt.find("\nWORKSPACE: " + slug + "\n"), std::string::npos);
    EXPECT_NE(prompt.find("1. Call list_boards(workspace_slug=\"" + slug + "\") to find all"),
              std::string::npos);
    EXPECT_FALSE(prompt.ends_with("\n"));
  }
  EXPECT_EQ(count(discoveryPrompt("q\"q"), "q\"q"), 2u);
}

}  // namespace
}  // namespace harbinet::runner
