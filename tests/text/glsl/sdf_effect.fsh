#version 120
// Text with effects: every fragment of a glyph quad shows the core threshold
// it was given, red = the threshold and green = 250 x the threshold.
uniform float kn_SDF_Core_Thresh;
varying vec2 v_uv;
varying vec4 v_colour;
void main() {
    gl_FragColor = vec4(kn_SDF_Core_Thresh, kn_SDF_Core_Thresh * 250.0, 0.0, 1.0);
}
