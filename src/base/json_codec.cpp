// The scalar codecs that are not templates.
#include "base/json_codec.h"

namespace harbinet::base::json {

bool Codec<std::string>::decode(Reader& r, std::string& v) {
  return detail::decodeKind(r, Kind::kString, kName, [&] { return r.readString(v); });
}

bool Codec<bool>::decode(Reader& r, bool& v) {
  return detail::decodeKind(r, Kind::kBool, kName, [&] { return r.readBool(v); });
}

bool Codec<double>::decode(Reader& r, double& v) {
  return detail::decodeKind(r, Kind::kNumber, kName, [&] {
    std::string_view text;
    if (!r.readNumber(text)) return false;
    double parsed = 0;
    // readNumber has already checked the spelling, so what fails here is a magnitude no double
    // holds, such as 1e400. The result goes through a local so that v keeps its old value then.
    if (!detail::parseFloat(text, parsed)) return r.numberMismatch(text, kName);
    v = parsed;
    return true;
  });
}

}  // namespace harbinet::base::json
