// Credential source names.
#include "credentials/source.h"

namespace harbinet::credentials {

// Turns a credential's origin into the words shown to the operator; NotSet and any value outside
// the enumeration leave the switch and read "not set".
std::string_view credSourceText(credSource source) {
  switch (source) {
    case credSource::Environment:
      return "environment";
    case credSource::CredentialsFile:
      return "credentials file";
    case credSource::ConfigFile:
      return "config file";
    case credSource::EnteredHere:
      return "entered here";
    case credSource::NotSet:
      break;
  }
  return "not set";
}

}  // namespace harbinet::credentials
