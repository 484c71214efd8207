// The pool of waiting readers and its verdicts on the program file.
// Internal to the client (raw_reader_call.cpp).
#pragma once

#include "imageio/raw/client/raw_reader_client.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

namespace tv::rawclient {

// Readers started ahead, so that a call does not wait for one to start:
// starting a program takes 3-4 ms here (posix_spawn of /bin/true: 2.4-3.3 ms
// on this kind of machine, the reader's libraries 1-2 ms more), which was
// most of what describing a CR2 cost (its identification takes 1 ms). Each
// still serves one call and ends, so a fault ends that call alone. The
// keeper's thread starts them (a reader is tied to the thread that started
// it: it ends when that thread does, PR_SET_PDEATHSIG) and lets the readers
// that have answered end, killing one that lingers. A few idle readers hold
// a few megabytes, mostly of shared libraries.
class ReaderKeeper {
public:
    static ReaderKeeper& get()
    {
        // Never destroyed: its thread runs to the process's end.
        static ReaderKeeper* const keeper = new ReaderKeeper();
        return *keeper;
    }

    // A started reader for `start`, or nothing (none ready, or a forked
    // process); asks for another to be started in its place.
    std::optional<Reader> take(const Start& start)
    {
        // Looked at before the lock: a process forked while the keeper's
        // thread held it would wait for it for ever.
        if (getpid() != owner_)
            return std::nullopt;
        std::unique_lock<std::mutex> lock(mutex_);
        ensure_thread();
        if (!(start == start_)) {
            for (Reader& r : ready_)
                end(std::move(r), std::chrono::steady_clock::now());
            ready_.clear();
            start_ = start;
            greeted_ = false;
        }
        std::optional<Reader> taken;
        while (!ready_.empty() && !taken) {
            Reader r = std::move(ready_.front());
            ready_.pop_front();
            if (reader_has_ended(r))
                end(std::move(r), std::chrono::steady_clock::now());
            else
                taken = std::move(r);
        }
        wake();
        return taken;
    }

    // A reader of `start` greeted as a reader of this build: from now on
    // readers of it are kept ready. Not before: a program in the reader's
    // place that is not one (the application itself, behind a script) was
    // started seven times at once, each opening its windows.
    void greeted(const Start& start)
    {
        if (getpid() != owner_)
            return;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!(start == start_) || greeted_)
            return;
        greeted_ = true;
        wake();
    }

    // What the reader program of `start` was found to be, when a reader of
    // it greeted otherwise than as a RAW reader of this build: said for
    // every call from then on, none started. The program holds the file
    // (Program), which cannot change under it. Only what a reader said or
    // how it ended is such a verdict, never its silence (hand_over).
    std::optional<Ending> verdict(const Start& start)
    {
        if (getpid() != owner_)
            return std::nullopt;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (condemned_ && start == condemned_->first)
            return condemned_->second;
        return std::nullopt;
    }

    void condemn(const Start& start, Ending ending)
    {
        if (getpid() != owner_)
            return;
        const std::lock_guard<std::mutex> lock(mutex_);
        condemned_ = std::make_pair(start, ending);
        if (start == start_) {
            greeted_ = false;
            for (Reader& r : ready_) {
                kill(r.pid, SIGKILL);
                end(std::move(r), std::chrono::steady_clock::now());
            }
            ready_.clear();
        }
        wake();
    }

    // A reader that has answered: taken, left to end on its own and killed
    // past `deadline`. False (left with the caller, who waits itself) in a
    // forked process.
    bool finish(Reader& r, std::chrono::steady_clock::time_point deadline)
    {
        if (getpid() != owner_)
            return false;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!thread_.joinable())
            return false;
        end(std::move(r), deadline);
        wake();
        return true;
    }

private:
    // Readers ready: a set of three photos listed at once takes one each to
    // be described and one each for its thumbnail when it must be developed.
    static constexpr size_t kReady = 6;

    struct Leaving {
        Reader reader;
        std::chrono::steady_clock::time_point deadline;
        bool errorsCame = true; // the last poll found its standard error readable (or it is yet to be looked at)
    };

    ReaderKeeper() : owner_(getpid()), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void end(Reader r, std::chrono::steady_clock::time_point deadline) { leaving_.push_back({std::move(r), deadline}); }

    void wake()
    {
        const uint64_t one = 1;
        if (::write(wake_.get(), &one, sizeof one) < 0) {
            // Full: the keeper is awake anyway.
        }
    }

    void ensure_thread()
    {
        if (thread_.joinable() || wake_.get() < 0)
            return;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception&) {
            // Without it, every call starts its own reader.
        }
    }

    // The keeper's thread. The readers that have answered (leaving_, as
    // calls hand them over) become this thread's own: their standard error
    // is read, and their ending waited for, without the lock, which every
    // call's take needs (read under it until the pipe was found empty, a
    // reader that wrote without end after its answer held every later call
    // for as long as the keeper could not catch up with it).
    void run()
    {
        std::vector<Leaving> leaving;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            while (ready_.size() < kReady && greeted_ && !(condemned_ && start_ == condemned_->first)) {
                const Start start = start_;
                lock.unlock();
                Ending failed = Ending::Answered;
                std::optional<Reader> r = start_reader(start, &failed);
                lock.lock();
                if (!r)
                    break;
                if (start == start_)
                    ready_.push_back(std::move(*r));
                else
                    end(std::move(*r), std::chrono::steady_clock::now());
            }
            std::move(leaving_.begin(), leaving_.end(), std::back_inserter(leaving));
            leaving_.clear();
            lock.unlock();
            // Reap the readers that have ended, kill those past their time;
            // each one's standard error when a look is due
            // (ReaderErrors::look) and the last poll said it wrote there. A
            // look at an empty pipe would pause it as a look that found a
            // line does, and the thread would wake a pause later for as long
            // as a reader takes to end (a development's ends as its rows are
            // let go: 250 to 400 wakes in half a second measured, against
            // none).
            const auto now = std::chrono::steady_clock::now();
            for (auto it = leaving.begin(); it != leaving.end();) {
                if (reader_has_ended(it->reader)) {
                    while (waitpid(it->reader.pid, nullptr, 0) < 0 && errno == EINTR) {
                    }
                    it->reader.errors.finish();
                    it = leaving.erase(it);
                    continue;
                }
                if (it->errorsCame && it->reader.errors.due(now))
                    it->reader.errors.look(now);
                if (now >= it->deadline)
                    kill(it->reader.pid, SIGKILL);
                ++it;
            }
            std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
            int timeout = -1;
            for (const Leaving& e : leaving) {
                fds.push_back({e.reader.errors.polled(now), POLLIN, 0});
                fds.push_back({e.reader.exited.get(), POLLIN, 0});
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(e.deadline - now).count();
                const int wait = e.reader.errors.wait_ms(
                    now, e.reader.exited.get() < 0 ? kWatchMilliseconds : int(std::clamp<int64_t>(left, 0, 1000)));
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
            const int ready = ::poll(fds.data(), nfds_t(fds.size()), timeout);
            for (size_t i = 0; i < leaving.size(); ++i)
                leaving[i].errorsCame = ready > 0 && (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR));
            uint64_t drained = 0;
            while (::read(wake_.get(), &drained, sizeof drained) > 0) {
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    const pid_t owner_;
    Descriptor wake_;
    std::thread thread_;
    Start start_;
    std::deque<Reader> ready_;
    std::vector<Leaving> leaving_; // handed over by calls, not yet taken by the keeper's thread
    bool greeted_ = false; // a reader of start_ greeted as one of this build
    std::optional<std::pair<Start, Ending>> condemned_;
};

} // namespace tv::rawclient
