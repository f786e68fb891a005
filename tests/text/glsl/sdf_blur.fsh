#version 120
// The drop shadow pass: every fragment of a glyph quad blue, the blue scaled
// by the upper blur bound so that the uniform is live (1 at thickness 0
// and softness 0).
uniform vec2 kn_SDF_Blur_MinMax;
varying vec2 v_uv;
varying vec4 v_colour;
void main() {
    gl_FragColor = vec4(0.0, 0.0, min(1.0, kn_SDF_Blur_MinMax.y * 2.0), 1.0);
}
