// The constraint solvers of posed skeletons (IK, transform, path), run by
// Skeleton::UpdateWorldTransform after the bones' local pose is in world
// space, in the skeleton's update order.
#pragma once
#include <vector>

#include "sprite/skel/Skel.h"

namespace skel {

// Applies every constraint of the skeleton in update order.
void Constraints_Apply(Skeleton& sk);
// Arc length of a path given as model-space knots (3 points per knot).
float PathAttachment_ArcLength(const std::vector<float>& modelKnots, bool closed);

}  // namespace skel
