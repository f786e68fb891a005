// The 4x4 single-precision matrix of the graphics code. Element k is at row
// k / 4, column k % 4. Vectors are rows multiplied on the left (v' = v x M),
// so translation lives in m[12..14]. Projections are left-handed (the view
// looks along +z, m[11] = 1 carries z into w). Rotation angles are degrees.
#pragma once

struct Matrix44 {
    float m[16];
};

void Matrix_Identity(Matrix44* out);
// out = a x b; out must not alias a or b.
void Matrix_Multiply(Matrix44* out, const Matrix44* a, const Matrix44* b);
// The same product, one result row at a time with four-wide arithmetic.
void Matrix_MultiplySIMD(Matrix44* out, const Matrix44* a, const Matrix44* b);
void Matrix_Transpose(Matrix44* out, const Matrix44* m);
void Matrix_BuildRotationX(Matrix44* out, float degrees);
void Matrix_BuildRotationY(Matrix44* out, float degrees);
void Matrix_BuildRotationZ(Matrix44* out, float degrees);
// Normalises axis[0..2] in place (the caller's vector changes). Turns the
// other way from the single-axis builders for the same angle.
void Matrix_BuildRotationAxis(Matrix44* out, float* axis, float degrees);
void Matrix_BuildLookAt(Matrix44* out, const float eye[3], const float target[3], const float up[3]);
void Matrix_BuildProjectionPerspectiveFOV(Matrix44* out, float fovRadians, float aspect, float znear, float zfar);
void Matrix_BuildProjectionPerspective(Matrix44* out, float width, float height, float znear, float zfar);
void Matrix_BuildProjectionOrtho(Matrix44* out, float width, float height, float znear, float zfar);
// v' = v x M for a row vector of four.
void Matrix_TransformVec4(float out[4], const float v[4], const Matrix44* m);
