#version 120
// Does not compile: an undeclared name.
void main() {
    gl_FragColor = not_declared;
}
