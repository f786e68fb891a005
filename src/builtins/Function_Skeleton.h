// The skeleton sprite builtins (animation, skins, attachments, slots, bones,
// bounds and the skeleton draws).
#pragma once

void Skeleton_ProvideBuiltins();
