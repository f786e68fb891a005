// Runs one timeline moment on an instance: its code, or the script that
// timeline_moment_add_script put there, with the event values of the moment.
#include "run/Run_Loop.h"

#include "core/RValue.h"
#include "game/Event.h"
#include "game/Kestrelon.h"
#include "game/TimeLine_Main.h"
#include "vm/Code_Main.h"
#include "vm/Script_Prepare.h"
#include "vm/VM_Error.h"

// Cancels the moment if a room is pending, else swaps in its event values and runs its script or
// code under guard. This hook, when set, replaces the runner's own query; any answer but -1
// cancels.
int32_t (*g_pfnTimeLinePendingRoom)() = nullptr;

void TimeLine_PerformMoment(CInstance* self, CInstance* other, int32_t index, int32_t pos) {
    int32_t (*pending)() = g_pfnTimeLinePendingRoom ? g_pfnTimeLinePendingRoom : g_RunnerHooks.pendingRoom;
    if (pending && pending() != -1) return;
    CTimeLine* tl = TimeLine_Get(index);
    if (!tl) return;
    CEvent* e = tl->GetEvent(pos);
    const int32_t script = tl->GetMomentScript(pos);
    if (!e && script < 0) return;
    // Saves the event values when built and puts them back on scope exit, so the caller's survive.
    struct Restore {
        int32_t o = event_object, t = event_type, n = event_number;
        ~Restore() {
            event_object = o;
            event_type = t;
            event_number = n;
        }
    } restore;
    event_object = index;
    event_type = 100000;
    event_number = tl->GetMomentTime(pos);
    VM_Guarded([&] {
        // A script wins over the moment's code; without one, the early return above guarantees e
        // is non-null.
        if (script >= 0) {
            // Releases the script's return value even if an exception unwinds this block.
            struct Result {
                RValue v;
                Result() { RValue_InitUndefined(&v); }
                ~Result() { RValue_Release(&v); }
            } result;
            Script_Perform(script, self, other, 0, &result.v, nullptr);
        } else if (e->m_code) {
            Code_RunDiscard(self, other, e->m_code);
        }
    });
}
