#version 120
// Text without effects: every fragment of a glyph quad green.
varying vec2 v_uv;
varying vec4 v_colour;
void main() {
    gl_FragColor = vec4(0.0, 1.0, 0.0, 1.0);
}
