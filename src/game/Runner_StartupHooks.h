// Left while the process entry (src/linux/x11/KestrelonM.cpp) still includes
// it: the start-up hooks are the top floor's (run/Runner_StartupHooks.h,
// which that file gets through run/Runner_Init.h). Delete this header once
// the process entry has moved into src/run.
#pragma once
