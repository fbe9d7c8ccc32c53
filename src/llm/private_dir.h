// Owner-only temporary directories for the files of one agent run (an MCP configuration
// that holds the platform key, a Codex home), removed with everything inside when the
// object goes.
//
//   auto dir = llm::PrivateDir::Create("keldra-mcp-");   // $TMPDIR/keldra-mcp-Ab3xYz, 0700
//   if (!dir) return base::fail(dir.error());
//   auto fd = dir->createFile("config.json");            // O_EXCL, 0600 from the start
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbinet::llm {

// The system's temporary directory: $TMPDIR when set, else /tmp.
std::string tempDirectory();

class PrivateDir {
 public:
  // Makes <temporary directory>/<prefix><random> with mode 0700.
  [[nodiscard]] static base::Result<PrivateDir> Create(std::string_view prefix);
  // Makes <parent>/<prefix><random> with mode 0700; parent must exist.
  [[nodiscard]] static base::Result<PrivateDir> CreateIn(std::string_view parent,
                                                         std::string_view prefix);

  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  const std::string& path() const { return path_; }

  // Creates the new file <path>/<name> for writing, exclusively and with mode 0600 from
  // the start; the descriptor is the caller's to close.
  [[nodiscard]] base::Result<int> createFile(std::string_view name) const;

  // Removes the directory with everything inside now; later calls do nothing.
  void remove();

 private:
  explicit PrivateDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A random text of n letters and digits, for file names others cannot guess.
std::string randomName(size_t n);

}  // namespace harbinet::llm
