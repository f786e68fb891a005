#version 120
// One colour from a uniform.
uniform vec4 u_colour;
varying vec2 v_uv;
varying vec4 v_colour;
void main() {
    gl_FragColor = u_colour;
}
