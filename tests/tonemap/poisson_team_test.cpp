// The solvers' team: its members work for the job of the thread that made
// the team, so progress a member reports is that job's.
#include "tonemap/poisson_team.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(SolverTeam, MembersWorkInTheSenderScopeOfTheThreadThatMadeTheTeam)
{
    const int job = 0, before = 0;
    for (const void* sender : {static_cast<const void*>(&job), static_cast<const void*>(nullptr)}) {
        tv::SenderScope scope(sender);
        tv::SolverTeam team(4);
        ASSERT_EQ(team.size(), 4);
        constexpr int kTasks = 16; // every member runs four
        std::vector<const void*> seen(kTasks, &before);
        std::vector<std::thread::id> ranOn(kTasks);
        team.run(kTasks, [&](int32_t t) {
            seen[static_cast<size_t>(t)] = tv::current_sender();
            ranOn[static_cast<size_t>(t)] = std::this_thread::get_id();
        });
        EXPECT_EQ(seen, std::vector<const void*>(kTasks, sender));
        EXPECT_NE(ranOn[1], std::this_thread::get_id()); // task 1 is member 1's, on a thread of its own
    }
}

} // namespace
