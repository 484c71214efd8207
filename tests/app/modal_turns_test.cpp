// The turns of the sets' modal windows, without windows: scripts of
// requests, releases and drops by three sets, the hand-overs run when the
// test says the event loop turns, and the order in which the windows were
// shown.
#include "app/common/modal_turns.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace tv;

namespace {

struct TurnsCase {
    const char* name;
    // Steps, one word each: "A+x" set A asks to show window x; "A-" A lets
    // go; "A!" A's set ends; "~" the event loop turns (deferred hand-overs
    // run).
    const char* script;
    // The windows shown, in order, and who holds the turn at the end ("-"
    // none).
    const char* shown;
    char holder;
};

void PrintTo(const TurnsCase& c, std::ostream* os) { *os << c.name; }

class ModalTurnsTest : public ::testing::TestWithParam<TurnsCase> {};

TEST_P(ModalTurnsTest, WindowsShowOneSetAtATime)
{
    const TurnsCase& c = GetParam();
    std::vector<std::function<void()>> loop;
    ModalTurns turns([&](std::function<void()> f) { loop.push_back(std::move(f)); });
    const char sets[] = {'A', 'B', 'C'};
    const auto owner = [&](char set) -> ModalTurns::Owner { return &sets[set - 'A']; };
    std::string shown;
    std::istringstream script(c.script);
    for (std::string step; script >> step;) {
        if (step == "~") {
            auto due = std::move(loop);
            loop.clear();
            for (auto& f : due)
                f();
        } else if (step[1] == '+') {
            const std::string window = step.substr(2);
            turns.request(owner(step[0]), [&shown, window] { shown += window; });
        } else if (step[1] == '-') {
            turns.release(owner(step[0]));
        } else {
            turns.drop(owner(step[0]));
        }
    }
    EXPECT_EQ(shown, c.shown);
    const char holder = turns.holder() ? static_cast<char>('A' + (static_cast<const char*>(turns.holder()) - sets)) : '-';
    EXPECT_EQ(holder, c.holder);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ModalTurnsTest,
    ::testing::Values(
        TurnsCase{"a free turn shows at once", "A+a", "a", 'A'},
        TurnsCase{"the holder shows a second window at once", "A+a A+b", "ab", 'A'},
        TurnsCase{"another set waits until the holder lets go", "A+a B+b ~ A- ~", "ab", 'B'},
        TurnsCase{"the hand-over waits for the event loop", "A+a B+b A-", "a", 'B'},
        TurnsCase{"waiting sets go in the order they asked", "A+a C+c B+b A- ~ C- ~ B- ~", "acb", '-'},
        TurnsCase{"a waiting set that asks again keeps its place", "A+a B+x C+c B+b A- ~", "ab", 'B'},
        TurnsCase{"a set that ends while it waits never shows", "A+a B+b B! A- ~", "a", '-'},
        TurnsCase{"the holder's set ends: the next set's turn", "A+a B+b A! ~", "ab", 'B'},
        TurnsCase{"handed the turn, ended before it showed: the next", "A+a B+b C+c A- B! ~", "ac", 'C'},
        TurnsCase{"handed the turn, let go before it showed: still shows", "A+a B+b A- B- ~", "ab", 'B'},
        TurnsCase{"only the holder lets go", "A+a B+b B- ~", "a", 'A'},
        TurnsCase{"a let-go turn is free again", "A+a A- B+b", "ab", 'B'}));

} // namespace
