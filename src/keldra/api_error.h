// The error of a platform answer with a status of 400 or more. It keeps the whole body, so
// the platform's error payload reaches the caller unparsed.
//
//   auto card = client.GetCard(ctx, ws, board, id);
//   if (!card) {
//     if (auto* api = base::as<keldra::APIError>(card.error()); api && api->StatusCode == 404)
//       ...  // gone
//   }
#pragma once

#include <string>

#include "base/error.h"

namespace harbinet::keldra {

struct APIError {
  int StatusCode = 0;
  std::string Body{};

  // "keldra API error (HTTP 422): <body>"
  std::string message() const;
};

// An error carrying APIError as its payload, found again with base::as<keldra::APIError>.
base::Error NewAPIError(int statusCode, std::string body);

}  // namespace harbinet::keldra
