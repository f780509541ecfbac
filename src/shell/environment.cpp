#include "shell/environment.h"

#include <cstdlib>

namespace brixel::shell {

void prepare_environment() {
  if (std::getenv("APPIMAGE") == nullptr) return;
  // overwrite = 0 leaves any value already present, the empty one included.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace brixel::shell
