/*
 * Rebuilds the start of Boost's suffix from the exception's own code and cuts what() there.
 */
#include "corvane/core/errortext.h"

#include <boost/system/system_error.hpp>

namespace corvane {

std::string errorText(const std::exception& e) {
  std::string text = e.what();
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
    // Boost writes "<prefix>: <message> [<category>:<value>< at location>]".
    const std::string tail = " [" + se->code().to_string();
    // The last match counts, since the prefix may hold the same text.
    if (auto at = text.rfind(tail); at != std::string::npos && text.back() == ']') text.resize(at);
  }
  return text;
}

}  // namespace corvane
