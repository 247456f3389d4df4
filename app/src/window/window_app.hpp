// The desktop program on GTK 3 and WebKitGTK: the one window "main", the page
// served from the asset table under the "tarnwick" URI scheme, the bridge
// between page and backend, the plug-ins and the single-instance hand-over.
// The only code that includes GTK.
#pragma once

namespace tarnwick::window {

// Builds the application and runs its event loop on the calling (main)
// thread; returns the process's exit status once the loop has ended.
int run(int argc, char** argv);

}  // namespace tarnwick::window
