// Called before (true) and after (false) the frame proper when set; the
// profiler times the step with it.
#pragma once

extern void (*g_pfnStepBracket)(bool begin);
