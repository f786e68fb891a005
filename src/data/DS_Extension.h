// The data-structure entries of the native-extension interface and the
// "RegisterCallbacks" hand-over.
#pragma once

// Fills the map and list operations of g_ExtensionServices and the create /
// add entries of the callback hand-over (start-up).
void DS_InstallExtensionServices();
