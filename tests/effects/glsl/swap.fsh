#version 120
// A filter: red and blue swapped and scaled by a parameter; green shows
// whether the filter's time is still negative (its first frame).
uniform sampler2D kn_BaseTexture;
uniform float g_Gain;
uniform float kn_vTime;
varying vec2 v_uv;
varying vec4 v_colour;
void main() {
    vec4 c = texture2D(kn_BaseTexture, v_uv);
    float first = kn_vTime < 0.0 ? c.a : 0.0;
    gl_FragColor = vec4(c.b * g_Gain, first, c.r * g_Gain, c.a);
}
