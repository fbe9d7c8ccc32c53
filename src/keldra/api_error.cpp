// The platform's error answers as error values.
#include "keldra/api_error.h"

#include <utility>

namespace harbinet::keldra {

std::string APIError::message() const {
  return "keldra API error (HTTP " + std::to_string(StatusCode) + "): " + Body;
}

base::Error NewAPIError(int statusCode, std::string body) {
  return base::Error::of(APIError{statusCode, std::move(body)});
}

}  // namespace harbinet::keldra
