#include "platform/HttpClient.hpp"

namespace roridud {

std::string_view describe(HttpTransportError error) {
  switch (error) {
    case HttpTransportError::badURL:
      return "The request's URL is not an absolute http or https URL.";
    case HttpTransportError::cannotConnect:
      return "Could not connect to the server.";
    case HttpTransportError::secureConnectionFailed:
      return "A secure connection to the server could not be made.";
    case HttpTransportError::timedOut:
      return "The request timed out.";
    case HttpTransportError::connectionLost:
      return "The network connection was lost.";
    case HttpTransportError::badServerResponse:
      return "The server's response could not be parsed.";
    case HttpTransportError::headersTooLarge:
      return "The server's response head is too large.";
    case HttpTransportError::invalidRequest:
      return "The request cannot be sent as given.";
  }
  return "Unknown HTTP transport error.";
}

}  // namespace roridud
