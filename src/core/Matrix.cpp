// The 4x4 matrix of the graphics code: products (plain and SIMD),
// transposes, rotations, the look-at and projection builders.
#include "core/Matrix44.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

// Builds and combines 4x4 float matrices in storage the caller provides, with no state kept
// between calls. The single-axis rotation builders start from Matrix_Identity and overwrite four
// elements, while the projection builders fall back to it when an argument would make them divide
// by zero. The look-at builder derives its axes with the small vector helpers above it. Because
// vectors are rows, a product a x b applies a first and b second.
static const float kDegToRad = 0.017453292f;

void Matrix_Identity(Matrix44* out) {
    std::memset(out->m, 0, sizeof out->m);
    out->m[0] = out->m[5] = out->m[10] = out->m[15] = 1.0f;
}

void Matrix_Multiply(Matrix44* out, const Matrix44* a, const Matrix44* b) {
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            float s = a->m[i * 4 + 0] * b->m[0 * 4 + j];
            s += a->m[i * 4 + 1] * b->m[1 * 4 + j];
            s += a->m[i * 4 + 2] * b->m[2 * 4 + j];
            s += a->m[i * 4 + 3] * b->m[3 * 4 + j];
            // Stored at once, while the rest of a's row i and b's rows are still to be read; this
            // is why out must be separate storage.
            out->m[i * 4 + j] = s;
        }
    }
}

void Matrix_MultiplySIMD(Matrix44* out, const Matrix44* a, const Matrix44* b) {
    // Unaligned loads, since Matrix44 only guarantees float alignment. Result row i is the sum of
    // b's rows weighted by the four elements of a's row i.
    __m128 r0 = _mm_loadu_ps(&b->m[0]);
    __m128 r1 = _mm_loadu_ps(&b->m[4]);
    __m128 r2 = _mm_loadu_ps(&b->m[8]);
    __m128 r3 = _mm_loadu_ps(&b->m[12]);
    for (int i = 0; i < 4; ++i) {
        __m128 s = _mm_mul_ps(_mm_set1_ps(a->m[i * 4 + 0]), r0);
        s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(a->m[i * 4 + 1]), r1));
        s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(a->m[i * 4 + 2]), r2));
        s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(a->m[i * 4 + 3]), r3));
        _mm_storeu_ps(&out->m[i * 4], s);
    }
}

// out must be a different matrix: in place, m[4] would take m[1] before its own value had been
// read.
void Matrix_Transpose(Matrix44* out, const Matrix44* m) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out->m[j * 4 + i] = m->m[i * 4 + j];
}

void Matrix_BuildRotationX(Matrix44* out, float degrees) {
    float r = degrees * kDegToRad;
    float c = cosf(r), s = sinf(r);
    Matrix_Identity(out);
    // At 90 degrees a row vector along +y goes to -z.
    out->m[5] = c;
    out->m[6] = -s;
    out->m[9] = s;
    out->m[10] = c;
}

void Matrix_BuildRotationY(Matrix44* out, float degrees) {
    float r = degrees * kDegToRad;
    float c = cosf(r), s = sinf(r);
    Matrix_Identity(out);
    out->m[0] = c;
    // At 90 degrees +x goes to +z.
    out->m[2] = s;
    out->m[8] = -s;
    out->m[10] = c;
}

void Matrix_BuildRotationZ(Matrix44* out, float degrees) {
    float r = degrees * kDegToRad;
    float c = cosf(r), s = sinf(r);
    Matrix_Identity(out);
    out->m[0] = c;
    // At 90 degrees +x goes to -y.
    out->m[1] = -s;
    out->m[4] = s;
    out->m[5] = c;
}

void Matrix_BuildRotationAxis(Matrix44* out, float* axis, float degrees) {
    float len = sqrtf(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    // A zero axis skips the division and stays zero, which leaves cos on the diagonal instead of a
    // rotation, so callers need a nonzero axis.
    if (len > 0.0f) {
        axis[0] /= len;
        axis[1] /= len;
        axis[2] /= len;
    }
    float x = axis[0], y = axis[1], z = axis[2];
    float r = degrees * kDegToRad;
    float c = cosf(r), s = sinf(r);
    float t = 1.0f - c;
    float* m = out->m;
    m[0] = t * x * x + c;
    // For axis (0, 0, 1) at 90 degrees this is 1, so +x goes to +y, where Matrix_BuildRotationZ
    // gives -y.
    m[1] = t * x * y + z * s;
    m[2] = t * x * z - y * s;
    m[3] = 0.0f;
    m[4] = t * x * y - z * s;
    m[5] = t * y * y + c;
    m[6] = t * y * z + x * s;
    m[7] = 0.0f;
    m[8] = t * x * z + y * s;
    m[9] = t * y * z - x * s;
    m[10] = t * z * z + c;
    m[11] = 0.0f;
    m[12] = m[13] = m[14] = 0.0f;
    m[15] = 1.0f;
}

static void Normalise(float v[3]) {
    float len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A zero vector is left as it is, which avoids dividing by zero.
    if (len > 0.0f) {
        v[0] /= len;
        v[1] /= len;
        v[2] /= len;
    }
}

static void Cross(float out[3], const float a[3], const float b[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void Matrix_BuildLookAt(Matrix44* out, const float eye[3], const float target[3], const float up[3]) {
    float z[3] = {target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]};
    Normalise(z);
    float u[3] = {up[0], up[1], up[2]};
    Normalise(u);
    float x[3];
    // Up x forward gives the right axis: (0,1,0) x (0,0,1) = (1,0,0). Up must not be parallel to
    // the view direction, or x and then y become zero.
    Cross(x, u, z);
    Normalise(x);
    float y[3];
    Cross(y, z, x);
    Normalise(y);
    float* m = out->m;
    m[0] = x[0];
    m[1] = y[0];
    m[2] = z[0];
    m[3] = 0.0f;
    m[4] = x[1];
    m[5] = y[1];
    m[6] = z[1];
    m[7] = 0.0f;
    m[8] = x[2];
    m[9] = y[2];
    m[10] = z[2];
    m[11] = 0.0f;
    // Moves the eye to the origin, measured along the new axes. With the eye at (0,0,-5) looking
    // at the origin, m[14] is 5, so the target lands at z = 5.
    m[12] = -Dot(x, eye);
    m[13] = -Dot(y, eye);
    m[14] = -Dot(z, eye);
    m[15] = 1.0f;
}

void Matrix_BuildProjectionPerspectiveFOV(Matrix44* out, float fovRadians, float aspect, float znear, float zfar) {
    if (fovRadians == 0.0f || aspect == 0.0f || znear == zfar) {
        Matrix_Identity(out);
        return;
    }
    float e = tanf(fovRadians / 2.0f);
    std::memset(out->m, 0, sizeof out->m);
    // e is the tangent of half the vertical angle; aspect is width over height and narrows x only.
    out->m[0] = 1.0f / e / aspect;
    out->m[5] = 1.0f / e;
    // With m[14], maps depth to 0..1 after the divide by w. For znear 1 and zfar 5 they are 1.25
    // and -1.25: z = 1 gives 0, z = 5 gives 5 / 5 = 1.
    out->m[10] = zfar / (zfar - znear);
    out->m[11] = 1.0f;
    out->m[14] = -(znear * zfar) / (zfar - znear);
}

void Matrix_BuildProjectionPerspective(Matrix44* out, float width, float height, float znear, float zfar) {
    if (width == 0.0f || height == 0.0f || znear == zfar) {
        Matrix_Identity(out);
        return;
    }
    std::memset(out->m, 0, sizeof out->m);
    // Width and height are measured at the near plane: x = width / 2 at z = znear gives znear, and
    // dividing by w = znear gives 1.
    out->m[0] = 2.0f * znear / width;
    out->m[5] = 2.0f * znear / height;
    out->m[10] = zfar / (zfar - znear);
    out->m[11] = 1.0f;
    out->m[14] = -(znear * zfar) / (zfar - znear);
}

void Matrix_BuildProjectionOrtho(Matrix44* out, float width, float height, float znear, float zfar) {
    if (width == 0.0f || height == 0.0f || znear == zfar) {
        Matrix_Identity(out);
        return;
    }
    std::memset(out->m, 0, sizeof out->m);
    out->m[0] = 2.0f / width;
    out->m[5] = 2.0f / height;
    // Depth is linear here and w stays 1: for 1 and 5, z' = 0.25z - 0.25.
    out->m[10] = 1.0f / (zfar - znear);
    out->m[14] = znear / (znear - zfar);
    out->m[15] = 1.0f;
}

void Matrix_TransformVec4(float out[4], const float v[4], const Matrix44* m) {
    // Collected apart from out, so out may be the same array as v.
    float r[4];
    for (int j = 0; j < 4; ++j) r[j] = v[0] * m->m[j] + v[1] * m->m[4 + j] + v[2] * m->m[8 + j] + v[3] * m->m[12 + j];
    for (int j = 0; j < 4; ++j) out[j] = r[j];
}
