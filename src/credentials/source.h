// Where a credential came from, as the wizard and the doctor show it.
//
//   credentials::credSourceText(credSource::Environment) == "environment"
#pragma once

#include <string_view>

namespace harbinet::credentials {

enum class credSource {
  NotSet = 0,
  Environment = 1,
  CredentialsFile = 2,
  ConfigFile = 3,
  EnteredHere = 4,
};

// "not set", "environment", "credentials file", "config file", "entered here"; any other
// value reads as "not set".
std::string_view credSourceText(credSource source);

}  // namespace harbinet::credentials
