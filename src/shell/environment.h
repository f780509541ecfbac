#pragma once
// The one environment step that must happen before any toolkit starts.
// Main thread, before GTK or WebKit is initialised.

namespace brixel::shell {

// Inside an AppImage the bundled WebKit cannot use the host's DMA-BUF renderer, so
// it is switched off unless the user already chose a value.
void prepare_environment();

}  // namespace brixel::shell
