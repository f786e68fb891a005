/*
 * Checks the Matrix44 product, transpose, rotation, look-at and projection functions against
 * results known independently: a double-precision product, geometric facts and matrices worked out
 * by hand. Most checks build a matrix, send a point through it with Transform and compare the
 * outcome; others compare elements directly. The shared convention is a row vector multiplied from
 * the left, with elements stored row by row, so translation sits in elements 12 to 14.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "core/Matrix44.h"

namespace {

void Transform(float out[4], float x, float y, float z, float w, const Matrix44& m) {
    float v[4] = {x, y, z, w};
    Matrix_TransformVec4(out, v, &m);
}

void ExpectVec(const float got[4], float x, float y, float z, float w, float tol = 1e-5f) {
    EXPECT_NEAR(got[0], x, tol);
    EXPECT_NEAR(got[1], y, tol);
    EXPECT_NEAR(got[2], z, tol);
    EXPECT_NEAR(got[3], w, tol);
}

TEST(Matrix, MultiplyMatchesDoubleReferenceAndSimdMatchesScalar) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-10.0f, 10.0f);
    for (int trial = 0; trial < 50; ++trial) {
        Matrix44 a, b, s, v;
        for (int k = 0; k < 16; ++k) {
            a.m[k] = d(rng);
            b.m[k] = d(rng);
        }
        Matrix_Multiply(&s, &a, &b);
        Matrix_MultiplySIMD(&v, &a, &b);
        // A byte comparison demands identical rounding from both versions, not just close values;
        // even 0 against -0 would fail.
        EXPECT_EQ(std::memcmp(s.m, v.m, sizeof s.m), 0);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                double ref = 0;
                // Element (i, j) is row i of a times column j of b. Inputs stay within 10, so a
                // sum reaches at most about 400, where float rounding is far below the 1e-3
                // allowed.
                for (int k = 0; k < 4; ++k) ref += double(a.m[i * 4 + k]) * double(b.m[k * 4 + j]);
                EXPECT_NEAR(s.m[i * 4 + j], ref, 1e-3);
            }
    }
    // Row-vector convention: (v x A) x B = v x (A x B); translation then scale.
    Matrix44 t, sc, ts;
    Matrix_Identity(&t);
    t.m[12] = 5;
    t.m[13] = -2;
    Matrix_Identity(&sc);
    sc.m[0] = 2;
    sc.m[5] = 3;
    Matrix_Multiply(&ts, &t, &sc);
    float r[4];
    // The translation acts first: (1, 1, 0) moves to (6, -1, 0), then scales to (12, -3, 0). The
    // opposite order would give (7, 1, 0).
    Transform(r, 1, 1, 0, 1, ts);
    ExpectVec(r, 12, -3, 0, 1);
    Matrix44 tt;
    Matrix_Transpose(&tt, &ts);
    // The combined translation is (5 * 2, -2 * 3) = (10, -6) in elements 12 and 13; transposing
    // moves it to 3 and 7.
    EXPECT_EQ(tt.m[3], 10.0f);
    EXPECT_EQ(tt.m[7], -6.0f);
}

TEST(Matrix, SingleAxisRotations) {
    Matrix44 m;
    float r[4];
    // Angles are in degrees. The three quarter turns pin the direction: about z, +x goes to -y;
    // about x, +y goes to -z; about y, +x goes to +z.
    Matrix_BuildRotationZ(&m, 90.0f);
    Transform(r, 1, 0, 0, 1, m);
    ExpectVec(r, 0, -1, 0, 1);
    Matrix_BuildRotationX(&m, 90.0f);
    Transform(r, 0, 1, 0, 1, m);
    ExpectVec(r, 0, 0, -1, 1);
    Matrix_BuildRotationY(&m, 90.0f);
    Transform(r, 1, 0, 0, 1, m);
    ExpectVec(r, 0, 0, 1, 1);
    // Rotations about one axis compose by adding angles.
    Matrix44 a, b, ab, c;
    Matrix_BuildRotationZ(&a, 30.0f);
    Matrix_BuildRotationZ(&b, 45.0f);
    Matrix_Multiply(&ab, &a, &b);
    Matrix_BuildRotationZ(&c, 75.0f);
    for (int k = 0; k < 16; ++k) EXPECT_NEAR(ab.m[k], c.m[k], 1e-6f);
}

TEST(Matrix, AxisRotationTurnsTheOtherWay) {
    struct Case {
        float axis[3];
        void (*single)(Matrix44*, float);
    };
    // The axis lengths 2, 3 and 0.5 are deliberately not 1, so a builder that skipped normalising
    // would fail.
    Case cases[] = {{{0, 0, 2}, Matrix_BuildRotationZ}, {{3, 0, 0}, Matrix_BuildRotationX}, {{0, 0.5f, 0}, Matrix_BuildRotationY}};
    for (Case& c : cases) {
        Matrix44 axis, single, singleT;
        float v[3] = {c.axis[0], c.axis[1], c.axis[2]};
        Matrix_BuildRotationAxis(&axis, v, 37.0f);
        c.single(&single, 37.0f);
        // The transpose of a rotation is its inverse, so this expects the axis builder at 37
        // degrees to equal the single-axis builder at -37.
        Matrix_Transpose(&singleT, &single);
        for (int k = 0; k < 16; ++k) EXPECT_NEAR(axis.m[k], singleT.m[k], 1e-6f) << k;
        EXPECT_FLOAT_EQ(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 1.0f);  // normalised in place
    }
    float zaxis[3] = {0, 0, 2};
    Matrix44 m;
    Matrix_BuildRotationAxis(&m, zaxis, 90.0f);
    EXPECT_NEAR(m.m[1], 1.0f, 1e-6f);  // s
    EXPECT_NEAR(m.m[4], -1.0f, 1e-6f);
    EXPECT_EQ(zaxis[2], 1.0f);
    // A general axis: the axis itself is left fixed, and lengths are kept.
    float g[3] = {1, 2, 3};
    Matrix_BuildRotationAxis(&m, g, 123.0f);
    float r[4];
    // The build call has already normalised g, so this reads the unit axis, not (1, 2, 3).
    Transform(r, g[0], g[1], g[2], 1, m);
    ExpectVec(r, g[0], g[1], g[2], 1);
    Transform(r, 3, -1, 0.5f, 0, m);
    EXPECT_NEAR(r[0] * r[0] + r[1] * r[1] + r[2] * r[2], 9 + 1 + 0.25, 1e-4);
}

TEST(Matrix, LookAt) {
    const float eye[3] = {3, 4, -10}, target[3] = {1, 2, 5}, up[3] = {0, 2, 0};
    Matrix44 m;
    Matrix_BuildLookAt(&m, eye, target, up);
    float r[4];
    Transform(r, eye[0], eye[1], eye[2], 1, m);
    ExpectVec(r, 0, 0, 0, 1, 1e-4f);
    // Target minus eye is (-2, -2, 15), whose length is sqrt(233), about 15.26. The target must
    // land on the view z axis at that distance.
    float dist = std::sqrt(4.0f + 4.0f + 225.0f);
    Transform(r, target[0], target[1], target[2], 1, m);
    ExpectVec(r, 0, 0, dist, 1, 1e-4f);
    // Up stays up (positive view y); left-handed: +x of the world to the right.
    Transform(r, eye[0], eye[1] + 1, eye[2], 1, m);
    EXPECT_GT(r[1], 0.9f);
    const float e0[3] = {0, 0, 0}, t0[3] = {0, 0, 1}, u0[3] = {0, 1, 0};
    Matrix_BuildLookAt(&m, e0, t0, u0);
    for (int k = 0; k < 16; ++k) EXPECT_FLOAT_EQ(m.m[k], (k % 5 == 0) ? 1.0f : 0.0f) << k;
}

TEST(Matrix, Projections) {
    Matrix44 m;
    float r[4];
    // Perspective from a field of view: near -> depth 0, far -> depth 1, the
    // edge of the vertical field -> y = 1.
    const float fov = 1.0f, aspect = 1.5f, zn = 2.0f, zf = 50.0f;
    Matrix_BuildProjectionPerspectiveFOV(&m, fov, aspect, zn, zf);
    // With element 15 zero and element 11 one, the output w equals the view-space z, which is why
    // the checks below divide by r[3].
    EXPECT_EQ(m.m[15], 0.0f);
    EXPECT_EQ(m.m[11], 1.0f);
    Transform(r, 0, 0, zn, 1, m);
    EXPECT_NEAR(r[2] / r[3], 0.0f, 1e-6f);
    Transform(r, 0, 0, zf, 1, m);
    EXPECT_NEAR(r[2] / r[3], 1.0f, 1e-6f);
    float zmid = 10.0f;
    // The field of view is vertical and in radians. At depth 10 the half height is 10 * tan(0.5),
    // about 5.46, and the half width is 1.5 times that.
    Transform(r, aspect * zmid * std::tan(fov / 2), zmid * std::tan(fov / 2), zmid, 1, m);
    EXPECT_NEAR(r[0] / r[3], 1.0f, 1e-5f);
    EXPECT_NEAR(r[1] / r[3], 1.0f, 1e-5f);

    // Perspective from a view size: the view rectangle at the near plane
    // fills clip space.
    Matrix_BuildProjectionPerspective(&m, 8.0f, 6.0f, 2.0f, 20.0f);
    Transform(r, 4.0f, -3.0f, 2.0f, 1, m);
    EXPECT_NEAR(r[0] / r[3], 1.0f, 1e-6f);
    EXPECT_NEAR(r[1] / r[3], -1.0f, 1e-6f);
    EXPECT_NEAR(r[2] / r[3], 0.0f, 1e-6f);

    Matrix_BuildProjectionOrtho(&m, 640.0f, 480.0f, -100.0f, 100.0f);
    Transform(r, 320.0f, -240.0f, -100.0f, 1, m);
    ExpectVec(r, 1.0f, -1.0f, 0.0f, 1.0f);
    Transform(r, 0, 0, 100.0f, 1, m);
    ExpectVec(r, 0, 0, 1.0f, 1.0f);

    // Degenerate arguments give the identity.
    Matrix44 id;
    Matrix_Identity(&id);
    struct Deg {
        void (*build)(Matrix44*, float, float, float, float);
        float a, b, c, d;
    };
    const Deg degs[] = {
        {Matrix_BuildProjectionOrtho, 0, 480, 1, 100},       {Matrix_BuildProjectionOrtho, 640, 0, 1, 100},
        {Matrix_BuildProjectionOrtho, 640, 480, 5, 5},       {Matrix_BuildProjectionPerspective, 0, 480, 1, 100},
        {Matrix_BuildProjectionPerspective, 640, 480, 7, 7}, {Matrix_BuildProjectionPerspectiveFOV, 0, 1, 1, 100},
        {Matrix_BuildProjectionPerspectiveFOV, 1, 0, 1, 100}, {Matrix_BuildProjectionPerspectiveFOV, 1, 1, 3, 3},
    };
    for (const Deg& d : degs) {
        // Filling the matrix with a non-identity pattern first proves that the builder writes the
        // identity itself rather than returning early with the output untouched.
        std::memset(m.m, 0x7F, sizeof m.m);
        d.build(&m, d.a, d.b, d.c, d.d);
        EXPECT_EQ(std::memcmp(m.m, id.m, sizeof m.m), 0);
    }
}

}  // namespace

namespace {

// Matrices worked out by hand, element by element.
TEST(Matrix, HandWorkedValues) {
    struct Case {
        const char* name;
        Matrix44 got;
        float expect[16];
    };
    Case cases[4];
    cases[0].name = "look-at from (0,0,-5) to the origin";
    const float eye[3] = {0, 0, -5}, target[3] = {0, 0, 0}, up[3] = {0, 3, 0};
    Matrix_BuildLookAt(&cases[0].got, eye, target, up);
    // The last row holds minus the dot product of the eye with each view axis; for z that is -(-5)
    // = 5.
    const float e0[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 5, 1};
    std::memcpy(cases[0].expect, e0, sizeof e0);

    cases[1].name = "look-at along +x";
    const float eye1[3] = {1, 2, 3}, target1[3] = {11, 2, 3};
    Matrix_BuildLookAt(&cases[1].got, eye1, target1, up);
    // z = (1,0,0), x = up x z = (0,0,-1), y = z x x = (0,1,0)
    const float e1[16] = {0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 3, -2, -1, 1};
    std::memcpy(cases[1].expect, e1, sizeof e1);

    cases[2].name = "perspective, 90 degrees, aspect 1, near 1, far 101";
    Matrix_BuildProjectionPerspectiveFOV(&cases[2].got, 1.5707963f, 1.0f, 1.0f, 101.0f);
    // The depth scale is far / (far - near) = 101 / 100 = 1.01, and the offset is -near times
    // that. The 1 entries come from 1 / tan(45 degrees).
    const float e2[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1.01f, 1, 0, 0, -1.01f, 0};
    std::memcpy(cases[2].expect, e2, sizeof e2);

    cases[3].name = "rotation about x by 30 degrees";
    Matrix_BuildRotationX(&cases[3].got, 30.0f);
    const float e3[16] = {1, 0, 0, 0, 0, 0.8660254f, -0.5f, 0, 0, 0.5f, 0.8660254f, 0, 0, 0, 0, 1};
    std::memcpy(cases[3].expect, e3, sizeof e3);

    for (const Case& c : cases)
        for (int k = 0; k < 16; ++k) EXPECT_NEAR(c.got.m[k], c.expect[k], 1e-6f) << c.name << " m" << k;
}

}  // namespace
