// Shared by the solver tests: the discrete Poisson operator written out
// cell by cell in double (an independent reading of the neighbour sets),
// a direct sparse solve of the same equations with Eigen, and seeded fields.
#pragma once

#include "tonemap/enhancer_wrap.h"
#include "tonemap/tonemap.h"

#include <Eigen/Sparse>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace poisson_test {

using namespace tv;

// The neighbours of cell (i, j) of a w x h grid, in the order left, up,
// right, down: the in-grid ones, plus, when the columns wrap (kWrapCylinder,
// kWrapPole), the other end of the row for columns 0 and w-1, and at the
// pole the middle cell of the top row for top-row cells. cornersTwo: corners
// keep their two in-grid neighbours (the multigrid residual).
struct Neighbours {
    int cell[4];
    int count = 0;
    size_t size() const { return static_cast<size_t>(count); }
    const int* begin() const { return cell; }
    const int* end() const { return cell + count; }
    int operator[](size_t k) const { return cell[k]; }
};

inline Neighbours neighbours(int i, int j, int w, int h, int32_t wrap, bool cornersTwo = false)
{
    const bool corner = (i == 0 || i == h - 1) && (j == 0 || j == w - 1);
    const bool wrapHere = wrap != kWrapNone && !(cornersTwo && corner);
    const bool pole = wrapHere && wrap != kWrapCylinder;
    Neighbours n;
    if (j > 0)
        n.cell[n.count++] = i * w + j - 1;
    else if (wrapHere)
        n.cell[n.count++] = i * w + w - 1;
    if (i > 0)
        n.cell[n.count++] = (i - 1) * w + j;
    else if (pole)
        n.cell[n.count++] = w / 2;
    if (j < w - 1)
        n.cell[n.count++] = i * w + j + 1;
    else if (wrapHere)
        n.cell[n.count++] = i * w;
    if (i < h - 1)
        n.cell[n.count++] = (i + 1) * w + j;
    return n;
}

// (A u)(cell) = sum of neighbours - n u, in double.
inline std::vector<double> apply_operator(const std::vector<double>& u, int w, int h, int32_t wrap)
{
    std::vector<double> out(u.size());
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            const auto nb = neighbours(i, j, w, h, wrap);
            double s = 0.0;
            for (int c : nb)
                s += u[static_cast<size_t>(c)];
            out[static_cast<size_t>(i * w + j)] = s - static_cast<double>(nb.size()) * u[static_cast<size_t>(i * w + j)];
        }
    return out;
}

inline double norm(const std::vector<double>& v)
{
    double s = 0.0;
    for (double x : v)
        s += x * x;
    return std::sqrt(s);
}

inline std::vector<double> minus_mean(std::vector<double> v)
{
    double m = 0.0;
    for (double x : v)
        m += x;
    m /= static_cast<double>(v.size());
    for (double& x : v)
        x -= m;
    return v;
}

inline double max_abs_difference(const std::vector<double>& a, const std::vector<double>& b)
{
    double d = 0.0;
    for (size_t k = 0; k < a.size(); ++k)
        d = std::max(d, std::fabs(a[k] - b[k]));
    return d;
}

// A solution of A u = f by a sparse LU of the operator with cell 0's
// equation replaced by u(0) = 0 (A is singular: constants are in its null
// space). f must be consistent (in the operator's range).
inline std::vector<double> direct_solve(const std::vector<double>& f, int w, int h, int32_t wrap)
{
    const int n = w * h;
    std::vector<Eigen::Triplet<double>> t;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            const int row = i * w + j;
            if (row == 0) {
                t.emplace_back(0, 0, 1.0);
                continue;
            }
            const auto nb = neighbours(i, j, w, h, wrap);
            for (int c : nb)
                t.emplace_back(row, c, 1.0);
            t.emplace_back(row, row, -static_cast<double>(nb.size()));
        }
    Eigen::SparseMatrix<double> a(n, n);
    a.setFromTriplets(t.begin(), t.end());
    Eigen::SparseLU<Eigen::SparseMatrix<double>> lu;
    lu.compute(a);
    Eigen::VectorXd b(n);
    for (int k = 0; k < n; ++k)
        b[k] = k == 0 ? 0.0 : f[static_cast<size_t>(k)];
    const Eigen::VectorXd x = lu.solve(b);
    return std::vector<double>(x.data(), x.data() + n);
}

// Uniform values in [-amplitude, amplitude], reproducible per seed.
inline std::vector<float> random_field(size_t n, uint32_t seed, float amplitude = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

// A random field with its float mean taken out in double: a consistent
// right-hand side of the normal-mode operator.
inline std::vector<float> zero_mean_field(size_t n, uint32_t seed)
{
    std::vector<float> v = random_field(n, seed);
    double m = 0.0;
    for (float x : v)
        m += x;
    m /= static_cast<double>(n);
    for (float& x : v)
        x = static_cast<float>(x - m);
    return v;
}

inline std::vector<double> to_double(const std::vector<float>& v) { return {v.begin(), v.end()}; }

inline std::vector<double> log_of(const float* v, size_t n)
{
    std::vector<double> out(n);
    for (size_t k = 0; k < n; ++k)
        out[k] = std::log(static_cast<double>(v[k]));
    return out;
}

// The wrap mode a solve of a w x h image takes with the panorama flag on
// or off: the pole for an equirectangular image, else the cylinder.
inline int32_t wrap_of(bool panorama, int w, int h)
{
    MethodParams p{};
    p.slot[15] = panorama ? 1.0f : 0.0f;
    return enhancer_wrap_mode(&p, w, h);
}

inline ImageDesc desc_of(int w, int h)
{
    ImageDesc d;
    init_image_desc(&d);
    d.iMax = w;
    d.jMax = h;
    return d;
}

inline optimParam options(int threads, int passMode = 0)
{
    optimParam o;
    init_optim_param(&o);
    o.nbProc = threads;
    o.passMode = passMode;
    return o;
}

} // namespace poisson_test
