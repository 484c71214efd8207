#include "imageio/raw/client/raw_reader_client.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/raw/client/reader_judging.h"
#include "imageio/raw/client/reader_keeper.h"
#include "imageio/raw/client/raw_reader_room.h"
#include "imageio/raw/wire/raw_reader_replies.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tv::rawclient {

using rawreader::reply_header_holds;

namespace {

// How long a reader whose socket has closed is given to be seen ending.
constexpr int kEndingGraceMilliseconds = 200;

// The clock may run this many times the processor time before a reader is
// stopped: a reader on one processor of a machine loaded four times over,
// or one waiting on a disk that has stopped answering.
constexpr double kClockPerProcessorSecond = 4.0;

// A reader that has answered and not ended this much later (or within its
// time limit when that is shorter) is ended, its answer kept: its teardown
// is not the photo's.
constexpr int kEndingSeconds = 5;

struct Usage {
    uint64_t resident = 0; // bytes
    double seconds = 0.0;  // processor time of all its threads
};

// The reader's resident memory and processor time, from /proc; false when
// it has gone.
bool usage_of(pid_t pid, Usage* u)
{
    static const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    static const long ticks = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%d/statm", int(pid));
    char text[1024];
    auto slurp = [&](const char* file) -> ssize_t {
        const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n >= 0)
            text[n] = 0;
        return n;
    };
    unsigned long long size = 0, resident = 0;
    if (slurp(name) <= 0 || std::sscanf(text, "%llu %llu", &size, &resident) != 2)
        return false;
    u->resident = resident * uint64_t(page);
    std::snprintf(name, sizeof name, "/proc/%d/stat", int(pid));
    if (slurp(name) <= 0)
        return false;
    // The fields after the command's name, which may hold blanks and
    // brackets: state is the third field, utime the 14th and stime the 15th.
    const char* after = std::strrchr(text, ')');
    if (!after)
        return false;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(after + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return false;
    u->seconds = double(utime + stime) / double(ticks);
    return true;
}

// Sends the request; the photo's descriptor goes with its first bytes.
bool send_request(int channel, const std::string& bytes, int photo)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    bool first = true;
    while (left > 0) {
        ssize_t n;
        if (first) {
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            iovec io{const_cast<char*>(p), left};
            msghdr m{};
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &photo, sizeof photo);
            n = ::sendmsg(channel, &m, MSG_NOSIGNAL);
        } else {
            n = ::send(channel, p, left, MSG_NOSIGNAL);
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        first = false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

// No answer is taken from a reader that did not read inside its filter: a
// build whose reader stopped confining itself would read every photo with
// all the user's rights. Its greeting said it was confined; an answer that
// says otherwise is a reader the photo took over, lying.
Ending confined_answer(Ending ending, const rawreader::Reply& reply)
{
    if (ending != Ending::Answered || reply.confined == 1)
        return ending;
    std::fprintf(stderr, "RAW reader: it answered as if outside its system-call filter, which it greeted from\n");
    return Ending::Failed;
}

// How long a reader has to greet: it has only to start and confine itself
// (3-5 ms here; the tests' own limit when they set one).
double greeting_seconds()
{
    constexpr double kGreetingSeconds = 10.0, kSanitizerSlowdown = 10.0;
    const double tests = gSeconds.load(std::memory_order_relaxed);
    if (tests > 0.0)
        return tests;
    return rawreader::kSanitizerBuild ? kGreetingSeconds * kSanitizerSlowdown : kGreetingSeconds;
}

// Says hello to the reader and waits for its greeting: Answered when it
// greeted as a confined reader of this build and waits for its request;
// Busy when it said nothing within the deadline; otherwise what it is, from
// what it said or how it ended. The reader is ended but when it greeted.
//
// Every wait ends at the deadline, whatever the reader does: waiting for
// the end of one that closed its end of the socket would hold the call for
// as long as a program in the reader's place runs on (one that closes the
// descriptors it does not know, then waits for something else). Such a
// reader is waited for to end until the deadline, and its end says what it
// is; one that runs on past it is no reader of ours, whose socket closes
// only as it ends, its end told at once. Closed in the deadline's last
// half, though, it may be a reader killed on a machine too loaded to tell
// its end in time: the machine is busy, and nothing is kept against the
// program file.
Ending await_greeting(Reader& r)
{
    const rawreader::RecordHeader hello = rawreader::hello();
    // Not sent when it has closed its end already: its ending says why.
    [[maybe_unused]] const ssize_t sent = ::send(r.channel.get(), &hello, sizeof hello, MSG_NOSIGNAL | MSG_DONTWAIT);
    rawreader::Greeting greeting;
    auto* bytes = reinterpret_cast<char*>(&greeting);
    size_t got = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto allowed = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(greeting_seconds()));
    const auto deadline = start + allowed;
    std::optional<std::chrono::steady_clock::time_point> closed; // when it closed its end without a greeting
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        pollfd fds[3] = {{r.exited.get(), POLLIN, 0},
                         {r.errors.polled(now), POLLIN, 0},
                         {closed ? -1 : r.channel.get(), POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const int wait = r.errors.wait_ms(
            now, int(std::clamp<int64_t>(left.count(), 0, r.exited.get() < 0 ? kWatchMilliseconds : 1000)));
        const int ready = ::poll(fds, 3, wait);
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            r.errors.look(std::chrono::steady_clock::now());
        if (ready > 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::recv(r.channel.get(), bytes + got, sizeof greeting - got, MSG_DONTWAIT);
            if (n > 0)
                got += size_t(n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                closed = std::chrono::steady_clock::now(); // its ending says why, once it ends
            if (got >= sizeof(rawreader::RecordHeader)) {
                // A greeting, or the bare reply header with which a reader of
                // another build (the greeting's layout or the one before it)
                // refuses a request of this one.
                const rawreader::RecordHeader& h = greeting.header;
                const bool record = h.mark == rawreader::kGreetingMark || h.mark == rawreader::kReplyMark;
                if (record && std::memcmp(h.build, rawreader::kReaderBuild, sizeof h.build) != 0) {
                    end_reader(r);
                    return Ending::OtherBuild;
                }
                if (h.mark != rawreader::kGreetingMark || !h.ours(sizeof greeting)) {
                    end_reader(r);
                    return Ending::NotReader;
                }
            }
            if (got == sizeof greeting) {
                if (greeting.confined == 1)
                    return Ending::Answered;
                end_reader(r);
                return Ending::NotConfined;
            }
        }
        siginfo_t ended{};
        if ((r.exited.get() >= 0 && ready > 0 && (fds[0].revents & POLLIN)) ||
            (r.exited.get() < 0 && waitid(P_PID, id_t(r.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             ended.si_pid == r.pid))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            // Silent: starved by a loaded or swapping machine, or stopped,
            // as much as a program in its place that waits for something
            // else. Nothing it did says which, unless it closed its end
            // early and ran on.
            end_reader(r);
            return closed && *closed - start < allowed / 2 ? Ending::NotReader : Ending::Busy;
        }
    }
    int status = 0;
    while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.errors.finish();
    return ungreeted_ending(status);
}

// Sizes the reader's block to what the call's answer may hold and seals it
// (its size, and its seals) before the reader gets the request: the reader
// may write within it, never make it larger (a sparse block of 2 GB cost a
// reader nothing, and the program copying it 4.1 GB) nor shrink it under the
// program's reading (which would end the program with SIGBUS).
bool size_block(const Descriptor& block, uint64_t bytes)
{
    return bytes <= uint64_t(INT64_MAX) && ftruncate(block.get(), off_t(bytes)) == 0 &&
           fcntl(block.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
}

// Why a reader that greeted did not take its request (send_request
// failed: it closed its end): it has ended, or is ending (its socket goes
// before its exit is told), and its ending says why. One not seen ending
// within kEndingGraceMilliseconds may be a reader killed on a machine too
// loaded to tell its end in time as much as one that refuses its request,
// which no reader of ours does: a failed start, not a verdict. The reader
// is ended.
Ending refused_request(Reader& r)
{
    pollfd ended{r.exited.get(), POLLIN, 0};
    const bool gone = r.exited.get() >= 0 && ::poll(&ended, 1, kEndingGraceMilliseconds) > 0;
    const int status = end_reader(r);
    return gone ? ungreeted_ending(status) : Ending::Busy;
}

// A reader that has greeted as a confined reader of this build, sized for
// the call and handed its request and photo; or nothing, with why in
// call->handOver. A reader that ends before it takes its request (the
// kernel's out-of-memory killer takes an idle reader first) was not the
// photo's: another is taken in its place. So is one that did not start in
// time (Busy: silent past its deadline, or refusing its request without
// being seen to end), once: a second such start fails the call as the
// moment's, and the next call starts readers again. (Once only: the fuzz
// targets' calls, whose deadline is 1.5 s, must stay inside libFuzzer's
// time for an input.)
std::optional<Reader> hand_over(const Start& how, Call* call)
{
    constexpr int kAttempts = 3, kSlowStarts = 2;
    Ending& why = call->handOver;
    why = Ending::Stopped;
    int slowStarts = 0;
    for (int attempt = 0; attempt < kAttempts && slowStarts < kSlowStarts; ++attempt) {
        if (const std::optional<Ending> known = ReaderKeeper::get().verdict(how)) {
            why = *known;
            break;
        }
        std::optional<Reader> taken = ReaderKeeper::get().take(how);
        if (!taken)
            taken = start_reader(how, &why);
        if (!taken)
            break;
        why = await_greeting(*taken);
        if (why == Ending::Answered)
            ReaderKeeper::get().greeted(how);
        slowStarts += why == Ending::Busy;
        if (why == Ending::Stopped || why == Ending::Busy)
            continue;
        if (why == Ending::NotReader || why == Ending::OtherBuild)
            ReaderKeeper::get().condemn(how, why);
        if (why != Ending::Answered)
            break;
        if (!size_block(taken->block, call->blockRoom)) {
            end_reader(*taken);
            why = Ending::NoResources;
            break;
        }
        std::string out(reinterpret_cast<const char*>(&call->request), sizeof call->request);
        out += call->path;
        if (!send_request(taken->channel.get(), out, call->photo.get())) {
            why = refused_request(*taken);
            slowStarts += why == Ending::Busy;
            if (why == Ending::Stopped || why == Ending::Busy)
                continue;
            break;
        }
        call->photo.reset(); // the reader has its own
        return taken;
    }
    std::fprintf(stderr, "RAW reader: %s: the reader %s\n", call->path.c_str(), ending_text(why));
    return std::nullopt;
}

// Whether the reader is past its clock: four times its processor time; on
// a second try, of the clock it had for itself, within the second try's
// time (raw_reader_reports.h).
bool past_clock(pid_t pid, const Call& call, double clock, const judging::Policy& judging)
{
    const double limit = call.seconds * kClockPerProcessorSecond;
    if (call.secondTry <= 0.0)
        return clock > limit;
    return clock > call.secondTry || (clock > limit && judging.ownClock(pid, clock) > limit);
}

// A starved call made ready to run once more (the judge's tryAgain,
// raw_reader_second_try_seconds), its clock `seconds`; false when its photo
// cannot be opened again.
bool ready_second_try(Call* call, double seconds)
{
    Descriptor photo(::open(call->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (photo.get() < 0)
        return false;
    call->photo = std::move(photo);
    call->reply = rawreader::Reply{};
    call->stopSeconds = 0.0;
    call->stopResident = 0;
    call->secondTry = seconds;
    return true;
}

// LibRaw's own road of the given steps on a call's photo, in a second reader
// under the same limits (the judge's road): how it ended.
ReaderOutcome libraw_road(const Call& call, uint32_t steps)
{
    Call road;
    road.road = ReaderOutcome{};
    if (prepare(&road, call.path, rawreader::Operation::LibRawRoad, nullptr) != 1) {
        ReaderOutcome notJudged;
        notJudged.end = Ending::NotJudged;
        return notJudged;
    }
    road.request.roadSteps = steps;
    road.request.options = call.request.options;
    road.request.addressSpace = call.request.addressSpace;
    road.seconds = call.seconds;
    road.resident = call.resident;
    run(&road);
    return *road.road;
}

// A call's reader while the program watches it: the reply as it comes, and
// why the program stopped it, if it did.
struct Watch {
    Watch(Reader& r, double ending, const judging::Policy& policy)
        : reader(r), judging(policy), start(std::chrono::steady_clock::now()), endingSeconds(ending)
    {
    }
    Reader& reader;
    const judging::Policy& judging; // the policy taken as the call started
    const std::chrono::steady_clock::time_point start;
    const double endingSeconds;
    size_t got = 0;
    // Set when the program stops the reader: why it did (at a limit, how
    // it ended: raw_reader_stop_kind).
    bool stopped = false;
    Ending stoppedFor = Ending::Answered;
    void stop(Ending why)
    {
        stopped = true;
        stoppedFor = why;
    }
    std::chrono::steady_clock::time_point answeredAt{};
    // When its memory and time are next looked at: every kWatchMilliseconds,
    // not at every turn (a reader writing its standard error a line at a
    // time woke the call for each line, and each look costs two reads of
    // /proc: the program spent more of the processor than the reader).
    std::chrono::steady_clock::time_point nextWatch = start;
};

// What the reply's bytes that came told the watch.
enum class Received {
    More,     // watch on
    Stopped,  // its header is not one of this build's: the reader was stopped
    Answered, // the whole reply, the reader left to the keeper: the call is answered
};

// Reads what has come of the reply (and past it, what is dropped); judges
// its header as soon as it is whole (reply_header_holds).
Received receive_reply(Call* call, Watch& w)
{
    Reader& reader = w.reader;
    const pid_t pid = reader.pid;
    Descriptor& ours = reader.channel;
    auto* replyBytes = reinterpret_cast<char*>(&call->reply);
    char extra[64];
    const bool more = w.got < sizeof call->reply;
    const ssize_t n = more ? ::recv(ours.get(), replyBytes + w.got, sizeof call->reply - w.got, MSG_DONTWAIT)
                           : ::recv(ours.get(), extra, sizeof extra, MSG_DONTWAIT);
    if (n > 0 && more) {
        const bool headerNow = w.got < sizeof(rawreader::RecordHeader) &&
                               w.got + size_t(n) >= sizeof(rawreader::RecordHeader);
        w.got += size_t(n);
        if (headerNow && !w.stopped && !reply_header_holds(call->reply.header)) {
            w.stop(Ending::Failed);
            kill(pid, SIGKILL);
            ours.reset();
            return Received::Stopped;
        }
        if (w.got == sizeof call->reply && !w.stopped) {
            w.answeredAt = std::chrono::steady_clock::now();
            // In a plain build the keeper lets it end; a sanitizer's
            // build waits below for its end and its report. A
            // development's reader first waits for its rows to be
            // let go (RawRows::adopt), which closing this channel
            // tells it: the rows keep it, or it closes here.
            Descriptor block = std::move(reader.block);
            const auto deadline = w.answeredAt + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double>(w.endingSeconds));
            Descriptor channel = std::move(ours);
            if (w.judging.reportPrefix.empty() && ReaderKeeper::get().finish(reader, deadline)) {
                call->block = std::move(block);
                call->hold = std::move(channel);
                return Received::Answered;
            }
            reader.block = std::move(block);
        }
    } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ours.reset(); // the reader closed its end: only its ending is left to wait for
    }
    return Received::More;
}

// Whether the reader has ended, as its pidfd's poll (`ready`, `exited`)
// or, without one, the kernel says.
bool watched_reader_ended(const Reader& reader, int ready, const pollfd& exited)
{
    if (reader.exited.get() >= 0)
        return ready > 0 && (exited.revents & POLLIN);
    siginfo_t ended{};
    return waitid(P_PID, id_t(reader.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == reader.pid;
}

// Holds the reader to the call's limits: one that has answered to its
// ending time; one that has not to its memory (its block's pages counted),
// its processor time and its clock. Stops it past them.
void hold_to_limits(Call* call, Watch& w)
{
    const pid_t pid = w.reader.pid;
    const auto now = std::chrono::steady_clock::now();
    if (w.got == sizeof call->reply) {
        // Answered: what is left is letting its memory go. One that does
        // not end soon is ended, its answer kept.
        if (std::chrono::duration<double>(now - w.answeredAt).count() > w.endingSeconds) {
            kill(pid, SIGKILL);
            w.stop(Ending::Answered);
        }
        return;
    }
    if (now < w.nextWatch)
        return;
    w.nextWatch = now + std::chrono::milliseconds(kWatchMilliseconds);
    Usage u;
    const double clock = std::chrono::duration<double>(now - w.start).count();
    // The pages of its block are its memory too: a reader that write()s
    // there holds them without mapping them (2 GB in 3 s, never counted
    // before). Counted beside its resident memory, the rows it wrote
    // through its mapping count twice: 6 bytes a pixel of the 48 its
    // development may hold.
    const bool measured = usage_of(pid, &u);
    u.resident += block_pages(w.reader.block);
    const bool memory = measured && u.resident > call->resident;
    if (!memory && !(u.seconds > call->seconds || past_clock(pid, *call, clock, w.judging)))
        return;
    const Ending kind = w.judging.stopKind(pid, memory, u.seconds > call->seconds, clock);
    w.stop(kind);
    call->stopSeconds = u.seconds;
    call->stopResident = u.resident;
    w.judging.stop(pid, kind, !call->road, call->seconds);
}

// Watches the reader until it ends, passing its standard error on and
// taking its reply as it comes. Answered when the keeper took the reader
// with the whole reply; otherwise nothing, the reader ended.
std::optional<Ending> watch(Call* call, Watch& w)
{
    Reader& reader = w.reader;
    bool gone = false;
    while (!gone) {
        // Its standard error when a look is due (ReaderErrors::look).
        const auto now = std::chrono::steady_clock::now();
        pollfd fds[3] = {{reader.exited.get(), POLLIN, 0},
                         {reader.errors.polled(now), POLLIN, 0},
                         {reader.channel.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, reader.errors.wait_ms(now, kWatchMilliseconds));
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            reader.errors.look(std::chrono::steady_clock::now());
        if (ready > 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const Received received = receive_reply(call, w);
            if (received == Received::Answered)
                return Ending::Answered;
            if (received == Received::Stopped)
                continue;
        }
        gone = watched_reader_ended(reader, ready, fds[0]);
        if (gone || w.stopped)
            continue;
        hold_to_limits(call, w);
    }
    return std::nullopt;
}

// Waits for the ended reader: its exit status, the rest of its standard
// error passed on and what is still on the way of its reply taken.
int reap(Call* call, Watch& w)
{
    Reader& reader = w.reader;
    int status = 0;
    while (waitpid(reader.pid, &status, 0) < 0 && errno == EINTR) {
    }
    reader.errors.finish();
    // What is still on the way from a reader that answered and ended.
    auto* replyBytes = reinterpret_cast<char*>(&call->reply);
    while (reader.channel.get() >= 0 && w.got < sizeof call->reply && !w.stopped) {
        const ssize_t n =
            ::recv(reader.channel.get(), replyBytes + w.got, sizeof call->reply - w.got, MSG_DONTWAIT);
        if (n <= 0)
            break;
        w.got += size_t(n);
    }
    return status;
}

// How a reader that ended ended: stopped by the program, answered, or as
// its exit status says; an answer from outside its filter fails.
Ending ending_of(const Call& call, Watch& w, int status)
{
    // A reader stopped at a limit while its sanitizer wrote a report was
    // dying of that fault anyway: its end says how it ended.
    if (w.stopped && w.stoppedFor == Ending::Reporting)
        w.stopped = false;
    // A header that came after the reader ended is judged here.
    if (!w.stopped && w.got >= sizeof(rawreader::RecordHeader) && !reply_header_holds(call.reply.header))
        w.stop(Ending::Failed);
    if (w.stopped)
        return confined_answer(w.stoppedFor, call.reply);
    return confined_answer(w.got == sizeof call.reply ? Ending::Answered : unanswered_ending(status), call.reply);
}

// The one judgement once the reader has ended (reader_judging.h): a
// starved call made ready to be tried again (true); otherwise the call
// judged, or LibRaw's road's outcome kept for the judgement it runs for.
// `reader` is none for a call no reader could be handed (a busy start).
bool judge_ended(Call* call, Reader* reader, Ending ending, int status)
{
    EndedCall ended;
    ended.path = call->path;
    ended.readsThumbnail = call->request.operation != rawreader::Operation::Develop;
    ended.develops = call->request.operation == rawreader::Operation::Develop;
    ended.road = call->road.has_value();
    ended.secondTry = call->secondTry > 0.0;
    if (reader) {
        ended.pid = reader->pid;
        ended.coverage = reader->coverage.release();
    }
    ended.ending = ending;
    ended.status = status;
    ended.judged = judged_end(ending, status);
    ended.limits = ReaderLimits{call->seconds, call->resident};
    ended.clockSeconds = call->seconds * kClockPerProcessorSecond;
    ended.stopSeconds = call->stopSeconds;
    ended.stopResident = call->stopResident;
    ended.roadSeconds = call->reply.roadSeconds;
    ended.roadPeakBytes = call->reply.roadPeakBytes;
    return judging::judge_ended(
        ended, [call](double seconds) { return ready_second_try(call, seconds); },
        [call](uint32_t steps) { return libraw_road(*call, steps); }, call->road ? &*call->road : nullptr);
}

// The call a reader's filter named as it ended it, for the log: its number
// and, where this system's filter library knows it, its name.
std::string filtered_call_text(int call)
{
    if (call < 0)
        return "at a system call it did not name";
    std::string text = "at system call " + std::to_string(call);
    if (char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, call)) {
        text += std::string(" (") + name + ")";
        std::free(name);
    }
    return text;
}

// Says in the log how a call that did not answer ended (the call its
// filter refused, named: `filteredCall`), and counts the readers their
// filter ended.
void note_ending(const Call& call, Ending ending, int status, size_t got, int filteredCall)
{
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
        gFilterEndings.fetch_add(1, std::memory_order_relaxed);
    if (ending == Ending::Filtered)
        std::fprintf(stderr, "RAW reader: %s: the reader %s, %s\n", call.path.c_str(), ending_text(ending),
                     filtered_call_text(filteredCall).c_str());
    else if (ending == Ending::Failed && WIFSIGNALED(status))
        std::fprintf(stderr, "RAW reader: %s: died of signal %d\n", call.path.c_str(), WTERMSIG(status));
    else if (ending == Ending::Failed && got > 0)
        std::fprintf(stderr, "RAW reader: %s: gave an answer that makes no sense\n", call.path.c_str());
    else if (ending == Ending::Failed)
        std::fprintf(stderr, "RAW reader: %s: ended (status %d) without an answer\n", call.path.c_str(),
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    else if (ending != Ending::Answered)
        std::fprintf(stderr, "RAW reader: %s: the reader %s\n", call.path.c_str(), ending_text(ending));
}

} // namespace

uint64_t block_pages(const Descriptor& block)
{
    struct stat st {};
    return block.get() >= 0 && fstat(block.get(), &st) == 0 && st.st_blocks > 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

Ending run(Call* call)
{
    const Start how = start_of_call();
    std::optional<Reader> taken = hand_over(how, call);
    if (!taken) {
        if (call->road) {
            // LibRaw's road could not be tried: it says nothing of the file.
            call->road = ReaderOutcome{};
            call->road->end = Ending::NotJudged;
        } else if (call->handOver == Ending::Busy) {
            // Said as a call not judged (fuzz/smoke and fuzz/campaign count
            // them): a loaded machine must not end a fuzz target's reading
            // of RAW files unseen.
            judge_ended(call, nullptr, Ending::Busy, 0);
        }
        return call->handOver;
    }
    Reader& reader = *taken;
    Watch w(reader, std::min<double>(kEndingSeconds, call->seconds), how.judging);
    if (watch(call, w))
        return confined_answer(Ending::Answered, call->reply);
    const int status = reap(call, w);
    const Ending ending = ending_of(*call, w, status);
    if (judge_ended(call, &reader, ending, status))
        return run(call);
    note_ending(*call, ending, status, w.got, reader.errors.filtered_call());
    if (ending == Ending::Answered)
        call->block = std::move(reader.block);
    return ending;
}

// Opens the photo for the reader and sets the call's limits: the tests' own,
// else its kind's need within the readers' room, and the room of its
// answer. 1; -1 when the photo cannot be opened, or is not a regular file (a
// pipe or a device would keep the reader waiting, or the program in opening
// it); kRawReaderNoResources when the program is out of descriptors.
int prepare(Call* call, const std::string& path, rawreader::Operation operation, const RawInfo* develop)
{
    if (path.empty() || path.size() > rawreader::kMaxPath || path.find('\0') != std::string::npos)
        return -1;
    Descriptor photo(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (photo.get() < 0)
        return errno == EMFILE || errno == ENFILE ? kRawReaderNoResources : -1;
    struct stat st {};
    if (fstat(photo.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    const int flags = fcntl(photo.get(), F_GETFL);
    if (flags < 0 || fcntl(photo.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    call->photo = std::move(photo);
    call->path = path;
    call->request.operation = operation;
    call->request.pathBytes = uint32_t(path.size());
    const double seconds = gSeconds.load(std::memory_order_relaxed);
    const uint64_t resident = gResident.load(std::memory_order_relaxed);
    call->seconds = seconds > 0.0 ? seconds : raw_reader_seconds(develop != nullptr, develop);
    call->need = resident > 0 ? resident : raw_reader_need(uint64_t(st.st_size), develop);
    call->fileBytes = uint64_t(st.st_size);
    // A preview's is what a preview of the file can be (a bitmap LibRaw
    // decodes may be larger than the file), within what its reader may
    // hold: sealed at the reader's whole allowance (256 MB and twice the
    // file), a 1 GB file had 2.4 GB answered as a bitmap and copied. A
    // development's is set with its options (development_room); LibRaw's
    // own road answers nothing there.
    if (operation == rawreader::Operation::Describe)
        call->blockRoom = rawreader::jpeg_preview_room(call->fileBytes);
    else if (operation == rawreader::Operation::Preview)
        call->blockRoom = std::min(call->need, rawreader::preview_room(call->fileBytes));
    return 1;
}

// Runs the call within its rooms: its answer's first (reserve_memory),
// held until the call ends or by its caller, so that a call waiting for it
// holds no reader's room, and one that holds both waits for nothing.
Ending run_in_room(Call* call)
{
    if (call->copiesAnswer)
        call->answerRoom = reserve_memory(saturating_add(call->blockRoom, call->besideAnswer));
    const RoomTaken room(raw_reader_room(), call->need);
    call->resident = room.bytes();
    call->request.addressSpace = call->resident == UINT64_MAX ? 0 : call->resident;
    return run(call);
}

} // namespace tv::rawclient
