// The step's pre-step left due: what the lower layers ask before they touch
// an instance's previous position or image. While a step still owes some
// instances their pre-step (previous position from the position, the image
// moved on), a read or write of those fields catches that instance up first,
// and anything that may reach instances where the interpreter cannot see it
// (a builtin that is not known to leave every instance alone, the engine's
// own walks) catches every instance up first. The run loop installs both.
#pragma once

class CInstance;

struct PreStepHooks {
    bool pending = false;                   // some active instance may be due (main thread)
    void (*catchUp)(CInstance*) = nullptr;  // that instance, when it is due
    void (*flush)() = nullptr;              // every instance; clears pending
};
extern PreStepHooks g_PreStep;

inline void PreStep_CatchUp(CInstance* inst) {
    if (__builtin_expect(g_PreStep.pending, 0)) g_PreStep.catchUp(inst);
}
inline void PreStep_Flush() {
    if (__builtin_expect(g_PreStep.pending, 0)) g_PreStep.flush();
}
