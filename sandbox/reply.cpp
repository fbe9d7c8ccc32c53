// Reply builders shared by every route.
#include "sandbox/reply.h"

namespace harbinet::sandbox {

// Builds reply bodies through dumpJson, so an error detail with invalid UTF-8 is still sent, with
// replacement characters; the errorReply forms only shape the object and leave the rest to
// jsonReply.
std::string dumpJson(const nlohmann::json& value, int indent) {
  // The false keeps non-ASCII text as UTF-8 instead of escaping it.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply jsonReply(int status, const nlohmann::json& value) {
  return Reply{
      .status = status, .body = dumpJson(value), .content_type = "application/json", .headers = {}};
}

Reply errorReply(int status, std::string_view detail) {
  return jsonReply(status, nlohmann::json{{"detail", detail}});
}

Reply errorReply(int status, std::string_view detail, std::string_view code) {
  return jsonReply(status, nlohmann::json{{"detail", detail}, {"error_code", code}});
}

}  // namespace harbinet::sandbox
