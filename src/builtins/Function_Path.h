// The path resource builtins: information, positions along a path,
// creating, copying, deleting, point editing and transforms.
#pragma once

void PathResource_ProvideBuiltins();
