/*
 * Tells a locked-database failure by its message text, searched through every cause.
 */
#include "store/busy_retry.h"

namespace tavrin::store {

bool is_busy_error(const Error& error) {
  for (const auto& message : error.chain())
    if (message.find("database is locked") != std::string::npos) return true;
  return false;
}

}  // namespace tavrin::store
