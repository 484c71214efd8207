// A runner that runs each job when the test says so, so the state between
// the steps of a window's logic can be examined and the order in which its
// jobs are handed over checked.
#pragma once

#include "app/common/background_work.h"

#include <functional>
#include <utility>
#include <vector>

namespace tvtest {

struct SteppedRunner : tv::BackgroundRunner {
    std::vector<std::pair<std::function<void()>, std::function<void()>>> queue;
    void run(std::function<void()> work, std::function<void()> done) override
    {
        queue.emplace_back(std::move(work), std::move(done));
    }
    // Runs the oldest job and its done; false when none is queued.
    bool step()
    {
        if (queue.empty())
            return false;
        auto [work, done] = std::move(queue.front());
        queue.erase(queue.begin());
        work();
        done();
        return true;
    }
};

} // namespace tvtest
