// A hook run at the end of every active-list update, installed by a higher
// area: the sound engine polls its Ogg streams there when their worker
// threads could not be started.
#pragma once

extern void (*g_AfterActiveListsHook)();
