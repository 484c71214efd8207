// Small value types of the DeReraze class library: a chromaticity or curve
// point (cVector2), a colour of three floats (cVector3) and a 3 x 3 colour
// matrix (cMatrix33). All are passed and returned by value.
#pragma once

namespace DeReraze {

struct cVector2 {
    float x = 0.0f;
    float y = 0.0f;
};

// Three consecutive floats: X, Y, Z or R, G, B or H, S, V, in that order.
struct cVector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Nine single-precision floats, row-major: element (r, c) at m[3r + c],
// applied to a column vector.
struct cMatrix33 {
    float m[9] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

    float& operator[](int pIndex) { return m[pIndex]; }
    const float& operator[](int pIndex) const { return m[pIndex]; }
    float& At(int pRow, int pColumn) { return m[3 * pRow + pColumn]; }
    const float& At(int pRow, int pColumn) const { return m[3 * pRow + pColumn]; }

    // out_k = m[3k] c0 + m[3k+1] c1 + m[3k+2] c2, in single precision, added
    // left to right. Every pixel loop of the library uses this order.
    void Apply(float c0, float c1, float c2, float& o0, float& o1, float& o2) const {
        o0 = m[0] * c0 + m[1] * c1 + m[2] * c2;
        o1 = m[3] * c0 + m[4] * c1 + m[5] * c2;
        o2 = m[6] * c0 + m[7] * c1 + m[8] * c2;
    }

    // pA x pB: the matrix that applies pB first, then pA. Each element is
    // a0 b0 + a1 b1 + a2 b2 in single precision, added left to right.
    static cMatrix33 Multiply(const cMatrix33& pA, const cMatrix33& pB) {
        cMatrix33 r;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                r.m[3 * i + j] = pA.m[3 * i] * pB.m[j] + pA.m[3 * i + 1] * pB.m[3 + j] +
                                 pA.m[3 * i + 2] * pB.m[6 + j];
        return r;
    }

    static cMatrix33 Identity() {
        cMatrix33 r;
        r.m[0] = r.m[4] = r.m[8] = 1.0f;
        return r;
    }
};

} // namespace DeReraze
