// The table of the modes this program provides, as main() hands it to run().
#pragma once

#include "runner/app.h"

namespace harbinet::runner {

// Every mode with its entry. A mode whose work is not built yet still runs the checks that
// precede it (the doctor's configuration path, the working modes' shared start-up), so
// that a bad command line or configuration is reported as such, and then says it is not
// available.
ModeTable buildModes();

}  // namespace harbinet::runner
