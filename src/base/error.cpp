// Error values: construction, wrapping, joining and the chain searches.
#include "base/error.h"

namespace harbinet::base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->text = std::move(message);
}

Error Error::withCause(std::string message, Error cause) {
  Error e(std::move(message));
  // The new node still belongs to this handle alone, so adding a cause cannot change an error held
  // elsewhere.
  e.node_->causes.push_back(std::move(cause));
  return e;
}

Error wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  // Copies the cause's text while its handle still has a node; the move below leaves that handle
  // empty.
  text.append(context).append(": ").append(cause.message());
  return Error::withCause(std::move(text), std::move(cause));
}

Error join(std::vector<Error> errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += errors[i].message();
  }
  Error e(std::move(text));
  // Moved only after the loop has read every text; an empty list gives empty text and no causes.
  e.node_->causes = std::move(errors);
  return e;
}

bool is(const Error& err, const Error& target) {
  if (err.sameAs(target)) return true;
  for (const Error& cause : err.causes()) {
    if (is(cause, target)) return true;
  }
  return false;
}

}  // namespace harbinet::base
