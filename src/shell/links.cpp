#include "shell/links.h"

namespace brixel::shell {

void open_url_internal(const std::string& /*address*/) {
  // Filled in with the link opener.
}

}  // namespace brixel::shell
