// 3 x 3 matrices, row by row, in the precision of the caller: the closed-form
// perspective transforms work in float, the matrix toolbox in double.
// Private to the align library.
#pragma once

namespace tv::align_detail {

// r = adj(m), the transposed cofactor matrix (m adj(m) = det(m) I).
template <class T>
void adjugate3(const T* m, T* r)
{
    r[0] = m[4] * m[8] - m[5] * m[7];
    r[1] = m[2] * m[7] - m[1] * m[8];
    r[2] = m[1] * m[5] - m[2] * m[4];
    r[3] = m[5] * m[6] - m[3] * m[8];
    r[4] = m[0] * m[8] - m[2] * m[6];
    r[5] = m[2] * m[3] - m[0] * m[5];
    r[6] = m[3] * m[7] - m[4] * m[6];
    r[7] = m[1] * m[6] - m[0] * m[7];
    r[8] = m[0] * m[4] - m[1] * m[3];
}

// r = a b (r may not alias a or b).
template <class T>
void multiply3(const T* a, const T* b, T* r)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
}

} // namespace tv::align_detail
