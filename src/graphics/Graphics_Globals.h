// Settings of the graphics core that several of its parts read.
#pragma once

// Surfaces get depth and stencil buffers (switched by surface_depth_disable).
extern bool g_SurfaceDepthEnabled;
// The texture stage the current shader samples its base texture from.
extern int g_BaseTextureStage;
