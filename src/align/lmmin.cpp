/*
 * Fits parameters by least squares: lmmin screens its arguments, wraps the caller's evaluate
 * routine in a Residuals object and lets Eigen's solver drive that object one step at a time. The
 * solver asks Residuals for residuals at trial points and for forward-difference Jacobians, and
 * both requests pass through one counted gate. When the gate refuses, Eigen sees just a negative
 * return, so Residuals remembers the reason and outcome_of combines it with Eigen's status into
 * one outcome code. The solver works on a copy of the parameters, which is copied back once the
 * loop has ended.
 */
#include "align/lmmin.h"

#include <Eigen/Core>
#include <unsupported/Eigen/NonLinearOptimization>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>

namespace tv {

namespace {

using Vector = Eigen::VectorXd;
using Matrix = Eigen::MatrixXd;

// Why evaluate_at refused an evaluation; outcome_of turns Exhausted, Break and NotFinite into 5,
// 11 and 12.
enum class Stop { None, Exhausted, Break, NotFinite };

// The residual function as Eigen's minimiser sees it. Every evaluation goes
// through evaluate_at, which keeps lmfit's count (Jacobian columns included)
// and refuses the one that would pass the limit; a refusal, a break request
// or a non-finite residual makes Eigen stop before it moves the parameters.
class Residuals {
public:
    Residuals(int n, int m, const void* data, lm_evaluate_function evaluate, int64_t limit, double epsilon,
              int printflags, lm_printout_function printout)
        : n_(n), m_(m), data_(data), evaluate_(evaluate), limit_(limit),
          eps_(std::sqrt(std::max(epsilon, DBL_EPSILON))), printflags_(printflags), printout_(printout),
          shifted_(n), column_(m)
    {
    }

    // Eigen keeps f(x) of the accepted point here; the forward differences
    // are taken against it, as lmfit does, instead of evaluating it again.
    void set_accepted_residuals(const Vector* fvec) { accepted_ = fvec; }

    int values() const { return m_; }

    int operator()(const Vector& x, Vector& fvec)
    {
        if (!evaluate_at(x, fvec))
            return -1;
        // The first evaluation is the start point, reported as 0. A trial step always follows a
        // Jacobian, which has already raised the count, so it is reported as 2.
        report(x, fvec, count_ == 1 ? 0 : 2);
        return 0;
    }

    // Forward differences, column by column, with lmfit's step. Returns 0:
    // the count is kept here, not by Eigen.
    int df(const Vector& x, Matrix& fjac)
    {
        ++jacobians_;
        shifted_ = x;
        for (int j = 0; j < n_; ++j) {
            // With epsilon 6.66e-15, eps_ is about 8.16e-8: a parameter of 200 moves by about
            // 1.6e-5, and one of 0 by eps_ squared, so the division below never meets a zero step.
            const double step = std::max(eps_ * eps_, eps_ * std::fabs(x[j]));
            shifted_[j] = x[j] + step;
            if (!evaluate_at(shifted_, column_))
                return -1;
            fjac.col(j) = (column_ - *accepted_) / step;
            // Put the parameter back, so that each column differs from x in one parameter alone.
            shifted_[j] = x[j];
        }
        report(x, *accepted_, 1);
        return 0;
    }

    Stop stop() const { return stop_; }
    int64_t count() const { return count_; }
    int jacobians() const { return jacobians_; }

    void report(const Vector& x, const Vector& fvec, int iflag) const
    {
        if (printout_ != nullptr)
            printout_(n_, x.data(), m_, data_, fvec.data(), printflags_, iflag, jacobians_, static_cast<int>(count_));
    }

private:
    bool evaluate_at(const Vector& x, Vector& fvec)
    {
        // Tested before the call, so count_ never passes the limit, even halfway through a
        // Jacobian.
        if (count_ >= limit_) {
            stop_ = Stop::Exhausted;
            return false;
        }
        ++count_;
        int info = 0;
        evaluate_(x.data(), m_, data_, fvec.data(), &info);
        if (info < 0) {
            stop_ = Stop::Break;
            return false;
        }
        if (!fvec.allFinite()) {
            stop_ = Stop::NotFinite;
            return false;
        }
        return true;
    }

    int n_, m_;
    const void* data_;
    lm_evaluate_function evaluate_;
    int64_t limit_;
    int64_t count_ = 0;
    int jacobians_ = 0;
    double eps_;
    int printflags_;
    lm_printout_function printout_;
    // Borrowed from the solver; must be set before the first df call, which reads it without a
    // check.
    const Vector* accepted_ = nullptr;
    Vector shifted_, column_;
    Stop stop_ = Stop::None;
};

int outcome_of(Eigen::LevenbergMarquardtSpace::Status s, Stop stop)
{
    using namespace Eigen::LevenbergMarquardtSpace;
    switch (s) {
    case RelativeReductionTooSmall: return 1;
    case RelativeErrorTooSmall: return 2;
    case RelativeErrorAndReductionTooSmall: return 3;
    case CosinusTooSmall: return 4;
    case TooManyFunctionEvaluation: return 5;
    case FtolTooSmall: return 6;
    case XtolTooSmall: return 7;
    case GtolTooSmall: return 8;
    // Both operator() and df return -1 on a refusal, which Eigen reports as UserAsked; the stored
    // reason tells the cases apart.
    case UserAsked:
        return stop == Stop::Exhausted ? 5 : stop == Stop::Break ? 11 : 12;
    default: return 10;
    }
}

bool proper(int n, const double* par, int m, lm_evaluate_function evaluate, const lm_control_struct* c)
{
    // The tolerances are tested as >= 0.0 rather than rejected when < 0.0, so a NaN fails as well.
    return n >= 1 && m >= n && par != nullptr && evaluate != nullptr && c != nullptr && c->ftol >= 0.0 &&
           c->xtol >= 0.0 && c->gtol >= 0.0 && c->maxcall >= 1 && c->stepbound > 0.0;
}

void set_status(lm_status_struct* status, double fnorm, int64_t nfev, int info)
{
    if (status == nullptr)
        return;
    status->fnorm = fnorm;
    status->nfev = static_cast<int>(std::min<int64_t>(nfev, std::numeric_limits<int>::max()));
    status->info = info;
}

} // namespace

void lmmin(int n_par, double* par, int m_dat, const void* data, lm_evaluate_function evaluate,
           const lm_control_struct* control, lm_status_struct* status, lm_printout_function printout)
{
    // Must come first: control is dereferenced below without another null check.
    if (!proper(n_par, par, m_dat, evaluate, control)) {
        set_status(status, 0.0, 0, 10);
        return;
    }
    try {
        // For eight parameters and maxcall 100 this is 100 x 9 = 900 evaluations. The product is
        // formed in 64 bits because maxcall may be near the int maximum.
        const int64_t limit = int64_t{control->maxcall} * (int64_t{n_par} + 1);
        Residuals residuals(n_par, m_dat, data, evaluate, limit, control->epsilon, control->printflags, printout);
        Eigen::LevenbergMarquardt<Residuals, double> lm(residuals);
        lm.parameters.factor = control->stepbound;
        lm.parameters.ftol = control->ftol;
        lm.parameters.xtol = control->xtol;
        lm.parameters.gtol = control->gtol;
        lm.parameters.maxfev = std::numeric_limits<Eigen::DenseIndex>::max(); // the limit is kept above
        // Eigen rescales by the Jacobian column norms unless told otherwise; a diagonal of ones
        // supplied from outside leaves the parameters unscaled.
        if (control->scale_diag == 0) {
            lm.useExternalScaling = true;
            lm.diag = Vector::Ones(n_par);
        }
        // The solver refers to this same residuals object and rewrites lm.fvec only when it
        // accepts a step, so the pointer stays current throughout the fit.
        residuals.set_accepted_residuals(&lm.fvec);

        Vector x = Eigen::Map<const Vector>(par, n_par);
        Eigen::LevenbergMarquardtSpace::Status s = lm.minimizeInit(x);
        if (s == Eigen::LevenbergMarquardtSpace::UserAsked) {
            // The start point itself is unusable: nothing to improve on.
            set_status(status, lm.fvec.norm(), residuals.count(), outcome_of(s, residuals.stop()));
            return;
        }
        // An exact start needs no Jacobian; par already holds the solution.
        if (lm.fvec.squaredNorm() == 0.0) {
            residuals.report(x, lm.fvec, -1);
            set_status(status, 0.0, residuals.count(), 0);
            return;
        }
        // Each pass computes one Jacobian and tries steps until one is accepted or a stopping test
        // ends the fit. A refusal also ends the loop, with x still at the last accepted point.
        do {
            s = lm.minimizeOneStep(x);
        } while (s == Eigen::LevenbergMarquardtSpace::Running);

        std::copy(x.data(), x.data() + n_par, par);
        residuals.report(x, lm.fvec, -1);
        // A zero sum of squares takes precedence over whatever status Eigen stopped with.
        set_status(status, lm.fvec.norm(), residuals.count(),
                   lm.fvec.squaredNorm() == 0.0 ? 0 : outcome_of(s, residuals.stop()));
    } catch (const std::bad_alloc&) {
        // An allocation that fails during the fit arrives here before x is copied out, so par
        // keeps its start values.
        set_status(status, 0.0, 0, 9);
    }
}

void lm_printout_std(int n_par, const double* par, int m_dat, const void* /*data*/, const double* fvec, int printflags,
                     int iflag, int iter, int nfev)
{
    if (printflags == 0)
        return;
    if ((printflags & 1) != 0) {
        // The four texts are padded to 35 characters, so the parameter columns line up from call
        // to call.
        if (iflag == 2)
            std::printf("trying step in gradient direction  ");
        else if (iflag == 1)
            std::printf("determining gradient (iteration %2d)", iter);
        else if (iflag == 0)
            std::printf("starting minimization              ");
        else if (iflag == -1)
            std::printf("terminated after %3d evaluations   ", nfev);
    }
    if ((printflags & 2) != 0) {
        std::printf("  par: ");
        for (int i = 0; i < n_par; ++i)
            std::printf(" %18.11g", par[i]);
        double sum = 0.0;
        for (int i = 0; i < m_dat; ++i)
            sum += fvec[i] * fvec[i];
        std::printf(" => norm: %18.11g", std::sqrt(sum));
    }
    // Ends the line that bits 0 and 1 share; with neither set, nothing was begun.
    if ((printflags & 3) != 0)
        std::printf("\n");
    if ((printflags & 8) != 0 || ((printflags & 4) != 0 && iflag == -1)) {
        std::printf("  residuals:\n");
        for (int i = 0; i < m_dat; ++i)
            std::printf("    fvec[%2d]=%12g\n", i, fvec[i]);
    }
}

} // namespace tv
