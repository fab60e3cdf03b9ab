#pragma once
// The tray's icons are compiled into a static library, whose resources are registered by hand.

namespace corvane {

// Registers the tray's icons (":/corvane/icon-32.png", ":/corvane/icon-32-connected.png");
// harmless to call again.
void register_tray_resources();

}  // namespace corvane
