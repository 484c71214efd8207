// The least-squares layer: a known exponential decay recovered from a poor
// start, problems it must refuse without evaluating anything, the evaluation
// limit, lmfit's forward-difference steps, and fits that stop early (break
// request, non-finite residuals) on a point they had accepted.
#include "align/lmmin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace {

// y(t) = p0 exp(-p1 t) + p2 sampled at t = 0, 0.25, ..., with a call log.
struct Decay {
    // Both vectors have m entries; evaluate_decay indexes them up to the m given to lmmin, so that
    // m must not exceed their length.
    std::vector<double> t, y;
    // Calls count from 1, so the default of -1 in either trigger switches it off.
    int nanFromCall = -1;   // residuals become NaN from this call on (1-based)
    int breakAtCall = -1;   // *info = -1 at this call
    // Mutable because the callback gets the record as const data and still has to log into it.
    mutable std::vector<std::vector<double>> calls; // every parameter vector evaluated
    mutable std::vector<bool> finite;               // whether its residuals were finite

    // The samples carry no noise, so (a, k, c) brings the residuals to zero up to rounding. With m
    // = 40 the times run from 0 to 9.75.
    static Decay make(double a, double k, double c, int m)
    {
        Decay d;
        for (int i = 0; i < m; ++i) {
            d.t.push_back(0.25 * i);
            d.y.push_back(a * std::exp(-k * 0.25 * i) + c);
        }
        return d;
    }
};

// Residuals are model minus sample, and par must hold three values. The parameters are logged
// before anything else, so the log's size is the 1-based number of the current call, which both
// triggers compare against.
void evaluate_decay(const double* par, int m, const void* data, double* fvec, int* info)
{
    const Decay& d = *static_cast<const Decay*>(data);
    d.calls.emplace_back(par, par + 3);
    const int call = static_cast<int>(d.calls.size());
    for (int i = 0; i < m; ++i)
        fvec[i] = par[0] * std::exp(-par[1] * d.t[static_cast<size_t>(i)]) + par[2] - d.y[static_cast<size_t>(i)];
    // A single NaN, in the middle residual, marks the whole evaluation as bad. With nanFromCall =
    // 3, calls 1 and 2 stay finite and all later ones do not.
    if (d.nanFromCall > 0 && call >= d.nanFromCall)
        fvec[m / 2] = std::nan("");
    // Pushed once per call, like the parameters, so index k means the same evaluation in both
    // logs.
    d.finite.push_back(d.nanFromCall <= 0 || call < d.nanFromCall);
    if (call == d.breakAtCall)
        *info = -1;
}

// Works out the objective without going through evaluate_decay, so checking a result adds nothing
// to the call log.
double sum_of_squares(const Decay& d, const double* par)
{
    double s = 0.0;
    for (size_t i = 0; i < d.t.size(); ++i) {
        const double r = par[0] * std::exp(-par[1] * d.t[i]) + par[2] - d.y[i];
        s += r * r;
    }
    return s;
}

struct ScaleCase {
    const char* name;
    int scaleDiag;
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class LmminDecay : public ::testing::TestWithParam<ScaleCase> {};

// The data can be matched exactly, so the test can ask for 1e-8 on the residual norm as well as on
// the parameters, with and without scaling.
TEST_P(LmminDecay, RecoversAKnownExponentialFromAPoorStart)
{
    const Decay d = Decay::make(5.0, 0.7, 1.0, 40);
    double par[3] = {1.0, 0.1, 0.0};
    tv::lm_control_struct control = tv::lm_control_double;
    control.scale_diag = GetParam().scaleDiag;
    tv::lm_status_struct status{};
    tv::lmmin(3, par, 40, &d, evaluate_decay, &control, &status, tv::lm_printout_std);

    EXPECT_GE(status.info, 0);
    EXPECT_LE(status.info, 4) << "a converged outcome";
    EXPECT_NEAR(par[0], 5.0, 1e-8);
    EXPECT_NEAR(par[1], 0.7, 1e-8);
    EXPECT_NEAR(par[2], 1.0, 1e-8);
    EXPECT_LT(status.fnorm, 1e-8);
    EXPECT_EQ(status.nfev, static_cast<int>(d.calls.size())) << "every evaluation counted, Jacobian columns too";
}

// The case name becomes the test's suffix, so it has to be unique and made of characters
// googletest accepts in a name.
INSTANTIATE_TEST_SUITE_P(Align, LmminDecay,
                         ::testing::Values(ScaleCase{"ColumnNormScaling", 1}, ScaleCase{"Unscaled", 0}),
                         [](const ::testing::TestParamInfo<ScaleCase>& c) { return std::string(c.param.name); });

TEST(Lmmin, RefusesImproperProblemsWithoutEvaluating)
{
    const Decay d = Decay::make(5.0, 0.7, 1.0, 40);
    tv::lm_control_struct negative = tv::lm_control_double;
    negative.ftol = -1.0;
    tv::lm_control_struct noCalls = tv::lm_control_double;
    noCalls.maxcall = 0;
    // All cases share the record d, so the one check of its log after the loop covers every
    // refusal.
    struct Refused {
        const char* what;
        int n, m;
        const tv::lm_control_struct* control;
    } const cases[] = {{"fewer residuals than parameters", 3, 2, &tv::lm_control_double},
                       {"no parameters", 0, 5, &tv::lm_control_double},
                       {"negative tolerance", 3, 40, &negative},
                       {"no evaluations allowed", 3, 40, &noCalls},
                       {"no control record", 3, 40, nullptr}};
    for (const Refused& c : cases) {
        double par[3] = {1.0, 0.1, 0.0};
        // Starting from -1 shows that the expected nfev of 0 was written by the call and not left
        // over from initialisation.
        tv::lm_status_struct status{-1.0, -1, -1};
        tv::lmmin(c.n, par, c.m, &d, evaluate_decay, c.control, &status, nullptr);
        EXPECT_EQ(status.info, 10) << c.what;
        EXPECT_EQ(status.nfev, 0) << c.what;
        EXPECT_EQ(par[0], 1.0) << c.what;
        EXPECT_EQ(par[1], 0.1) << c.what;
        EXPECT_EQ(par[2], 0.0) << c.what;
    }
    EXPECT_TRUE(d.calls.empty());
}

// One unit of maxcall pays for n + 1 evaluations. With three parameters that is 4, so the limits
// 1, 2, 3 and 5 give 4, 8, 12 and 20 calls.
TEST(Lmmin, StopsAtMaxcallTimesParametersPlusOneEvaluations)
{
    for (int maxcall : {1, 2, 3, 5}) {
        const Decay d = Decay::make(5.0, 0.7, 1.0, 40);
        // From this start the fit must still be running after 20 evaluations, or info would report
        // something other than the limit.
        double par[3] = {1.0, 3.0, -2.0};
        const double start = sum_of_squares(d, par);
        tv::lm_control_struct control = tv::lm_control_double;
        control.maxcall = maxcall;
        tv::lm_status_struct status{};
        tv::lmmin(3, par, 40, &d, evaluate_decay, &control, &status, nullptr);
        EXPECT_EQ(status.info, 5) << "maxcall " << maxcall;
        EXPECT_EQ(static_cast<int>(d.calls.size()), maxcall * 4) << "maxcall " << maxcall;
        EXPECT_EQ(status.nfev, static_cast<int>(d.calls.size()));
        EXPECT_LE(sum_of_squares(d, par), start) << "an accepted point, never a rejected trial";
    }
}

TEST(Lmmin, TakesForwardDifferencesWithLmfitsStep)
{
    // eps = sqrt(1e-6) = 1e-3; h = max(eps^2, eps |x|): 2e-3 for x = 2, 1e-6
    // for x = 0 and for x = 1e-5 (whose relative step would be 1e-8).
    const Decay d = Decay::make(5.0, 0.7, 1.0, 40);
    double par[3] = {2.0, 0.0, 1e-5};
    tv::lm_control_struct control = tv::lm_control_double;
    control.epsilon = 1e-6;
    // One unit allows four evaluations: the start and one for each of the three Jacobian columns,
    // which are the entries inspected below.
    control.maxcall = 1;
    tv::lmmin(3, par, 40, &d, evaluate_decay, &control, nullptr, nullptr);
    ASSERT_GE(d.calls.size(), 4u);
    const std::vector<double> x0 = {2.0, 0.0, 1e-5};
    const double steps[3] = {2e-3, 1e-6, 1e-6};
    // The vectors are compared exactly. Each column must therefore shift its own parameter by
    // precisely the expected step, and the parameter shifted before it must be back at its old
    // value.
    EXPECT_EQ(d.calls[0], x0);
    for (size_t j = 0; j < 3; ++j) {
        std::vector<double> shifted = x0;
        shifted[j] = x0[j] + steps[j];
        EXPECT_EQ(d.calls[j + 1], shifted) << "column " << j;
    }
}

// Each case sets one of the two call numbers and leaves the other at -1.
struct StopCase {
    const char* name;
    int nanFromCall;
    int breakAtCall;
    int expectedInfo;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class LmminStops : public ::testing::TestWithParam<StopCase> {};

// Calls 1 to 4 are the start and the first Jacobian; 5 is the first trial
// step, 6 to 8 the next Jacobian when it was accepted.
TEST_P(LmminStops, EndsOnAPointWhoseResidualsWereFinite)
{
    const StopCase& c = GetParam();
    Decay d = Decay::make(5.0, 0.7, 1.0, 40);
    d.nanFromCall = c.nanFromCall;
    d.breakAtCall = c.breakAtCall;
    double par[3] = {1.0, 0.1, 0.0};
    tv::lm_status_struct status{};
    tv::lmmin(3, par, 40, &d, evaluate_decay, &tv::lm_control_double, &status, nullptr);

    EXPECT_EQ(status.info, c.expectedInfo);
    // The active trigger gives the number of the last permitted call, for example 9 for
    // NanLaterInTheFit and 7 for BreakRequested.
    const int stopCall = c.nanFromCall > 0 ? c.nanFromCall : c.breakAtCall;
    EXPECT_EQ(static_cast<int>(d.calls.size()), stopCall) << "no evaluation after the stop";
    // The result is the start (left as it was) or a point evaluated with
    // finite residuals.
    bool reached = par[0] == 1.0 && par[1] == 0.1 && par[2] == 0.0;
    // Searches the log for exactly the returned vector, counting only evaluations flagged finite;
    // a point whose residuals held the NaN cannot satisfy the test.
    for (size_t k = 0; k < d.calls.size(); ++k)
        reached = reached || (d.finite[k] && d.calls[k] == std::vector<double>(par, par + 3));
    EXPECT_TRUE(reached) << par[0] << " " << par[1] << " " << par[2];
    EXPECT_TRUE(std::isfinite(par[0]) && std::isfinite(par[1]) && std::isfinite(par[2]));
}

// NaN at call 1 hits the start, at call 3 the second column of the first Jacobian, and at call 9 a
// point after the first trial step. These end with info 12, while the requested break ends with
// 11.
INSTANTIATE_TEST_SUITE_P(Align, LmminStops,
                         ::testing::Values(StopCase{"NanAtTheStart", 1, -1, 12},
                                           StopCase{"NanInTheJacobian", 3, -1, 12},
                                           StopCase{"NanLaterInTheFit", 9, -1, 12},
                                           StopCase{"BreakRequested", -1, 7, 11}),
                         [](const ::testing::TestParamInfo<StopCase>& c) { return std::string(c.param.name); });

} // namespace
