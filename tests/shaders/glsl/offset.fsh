#version 120
// The base texture sampled a uniform offset away.
uniform sampler2D kn_BaseTexture;
uniform vec2 u_offset;
varying vec2 v_uv;
varying vec4 v_colour;
void main() {
    gl_FragColor = texture2D(kn_BaseTexture, v_uv + u_offset);
}
