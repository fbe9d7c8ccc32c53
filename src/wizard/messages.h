// The messages background work sends back to the wizard. Each answer carries the request
// number it was made under (and a board list the workspace it was asked for), so an answer
// the operator has moved past is recognised and dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "wizard/deps.h"

namespace harbinet::wizard {

struct splashDoneMsg {};
struct spinnerTickMsg {};
struct connectedMsg {
  Identity identity;
  uint64_t seq = 0;
};
struct connectFailedMsg {
  base::Error err;
  uint64_t seq = 0;
};
struct workspacesLoadedMsg {
  std::vector<WorkspaceChoice> list;
  uint64_t seq = 0;
};
struct workspacesFailedMsg {
  base::Error err;
  uint64_t seq = 0;
};
struct boardsLoadedMsg {
  std::vector<BoardChoice> list;
  std::string workspace;
  uint64_t seq = 0;
};
struct boardsFailedMsg {
  base::Error err;
  std::string workspace;
  uint64_t seq = 0;
};
struct doctorDoneMsg {
  DoctorReport report;
  uint64_t seq = 0;
};

}  // namespace harbinet::wizard
