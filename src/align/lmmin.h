// Levenberg-Marquardt least squares with the calling convention of the lmfit
// 3.x library (lmmin and its control and status records), which Debian does
// not package: the minimisation itself is Eigen's port of the MINPACK
// routine, driven here with lmfit's forward-difference Jacobian, its
// evaluation limit and its outcome codes. The perspective fits and the crop
// fit of alignment call it; private to the align library.
//
// Contract:
//  - The caller owns the parameter vector (updated in place), the data
//    record (passed through untouched) and the control and status records.
//  - Runs on the calling thread; keeps no state between calls, so fits may
//    run on several threads at once.
//  - evaluate(par, m, data, fvec, info) writes m residuals at par. Setting
//    *info to a negative value asks the fit to stop (outcome 11).
//  - The parameters are always the last accepted ones, never a rejected
//    trial: a fit that stops early (evaluation limit, break, non-finite
//    residuals) leaves the best point it had reached, and a refused problem
//    (m < n, ...) leaves them as they were, without a single evaluation.
#pragma once

#include <cfloat>

namespace tv {

struct lm_control_struct {
    double ftol;      // relative reduction of the sum of squares that ends the fit
    double xtol;      // relative change of the parameter vector that ends the fit
    double gtol;      // orthogonality of residuals and Jacobian columns that ends the fit
    double epsilon;   // forward-difference step: h = max(eps^2, eps |x|), eps = sqrt(max(epsilon, DBL_EPSILON))
    double stepbound; // first step bound, times the scaled parameter norm (or itself when that is 0)
    int maxcall;      // the fit makes at most maxcall x (n + 1) evaluations, Jacobian columns included
    int scale_diag;   // 1: parameters scaled by the Jacobian column norms; 0: unscaled
    int printflags;   // passed to the printout routine; 0 is silent
};

struct lm_status_struct {
    double fnorm; // Euclidean norm of the residuals at the returned parameters
    int nfev;     // evaluations made
    int info;     // outcome, below
};

// Outcomes (lm_status_struct::info):
//   0 sum of squares is zero          5 evaluation limit reached
//   1 converged: sum of squares       6 ftol below machine precision
//   2 converged: parameters           7 xtol below machine precision
//   3 converged: both                 8 gtol below machine precision
//   4 trapped: gradient orthogonal    9 out of memory (parameters untouched)
//  10 improper input (n < 1, m < n, a negative tolerance, maxcall below 1,
//     stepbound not above 0, a null pointer): nothing evaluated, parameters
//     untouched
//  11 stopped by the evaluate routine's info flag
//  12 non-finite residuals: the fit ends at the last finite point
inline constexpr double kLmUserTolerance = 30.0 * DBL_EPSILON; // 6.661338147750939e-15

// The library's standard control values.
inline constexpr lm_control_struct lm_control_double = {
    kLmUserTolerance, kLmUserTolerance, kLmUserTolerance, kLmUserTolerance, 100.0, 100, 1, 0};

using lm_evaluate_function = void (*)(const double* par, int m_dat, const void* data, double* fvec, int* info);

// iflag: 0 before the fit, 1 at each Jacobian (iter counts them), 2 at each
// trial step, -1 after the fit.
using lm_printout_function = void (*)(int n_par, const double* par, int m_dat, const void* data, const double* fvec,
                                      int printflags, int iflag, int iter, int nfev);

// Minimises the sum of squares of m_dat residuals over n_par parameters.
void lmmin(int n_par,                       // number of parameters
           double* par,                     // start point in, solution out
           int m_dat,                       // number of residuals
           const void* data,                // passed to evaluate
           lm_evaluate_function evaluate,
           const lm_control_struct* control,
           lm_status_struct* status,        // written (may be null)
           lm_printout_function printout);  // may be null

// The standard printout on stdout: printflags bit 0 says where the fit is,
// bit 1 prints the parameters and the residual norm, bit 2 the residuals
// after the fit, bit 3 the residuals at every call. Silent with printflags 0.
void lm_printout_std(int n_par, const double* par, int m_dat, const void* data, const double* fvec, int printflags,
                     int iflag, int iter, int nfev);

} // namespace tv
