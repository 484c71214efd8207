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

// The room a call holds while it runs (raw_reader_room.h).
class TakenRoom {
public:
    explicit TakenRoom(uint64_t need) : taken_(raw_reader_room().take(need)) {}
    ~TakenRoom() { raw_reader_room().give(taken_); }
    TakenRoom(const TakenRoom&) = delete;
    TakenRoom& operator=(const TakenRoom&) = delete;
    uint64_t bytes() const { return taken_; }

private:
    uint64_t taken_;
};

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
// otherwise what it is, from what it said or how it ended, the reader
// ended.
Ending await_greeting(Reader& r)
{
    const rawreader::RecordHeader hello = rawreader::hello();
    // Not sent when it has closed its end already: its ending says why.
    [[maybe_unused]] const ssize_t sent = ::send(r.channel.get(), &hello, sizeof hello, MSG_NOSIGNAL | MSG_DONTWAIT);
    rawreader::Greeting greeting;
    auto* bytes = reinterpret_cast<char*>(&greeting);
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(greeting_seconds()));
    for (;;) {
        pollfd fds[3] = {{r.exited.get(), POLLIN, 0}, {r.errors.fd(), POLLIN, 0}, {r.channel.get(), POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int wait = int(std::clamp<int64_t>(left.count(), 0, r.exited.get() < 0 ? kWatchMilliseconds : 1000));
        const int ready = ::poll(fds, 3, wait);
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            r.errors.drain();
        if (ready > 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::recv(r.channel.get(), bytes + got, sizeof greeting - got, MSG_DONTWAIT);
            if (n > 0)
                got += size_t(n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                break; // it closed its end without a greeting: its ending says why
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
            // Silent: a reader of a layout older than the records' header
            // waiting for the rest of its request, or another program in
            // its place.
            end_reader(r);
            return Ending::NotReader;
        }
    }
    int status = 0;
    while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.errors.finish();
    return ungreeted_ending(status);
}

// The pages the block holds (its memory, written through a mapping or not).
uint64_t block_pages(const Descriptor& block)
{
    struct stat st {};
    return block.get() >= 0 && fstat(block.get(), &st) == 0 && st.st_blocks > 0 ? uint64_t(st.st_blocks) * 512 : 0;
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

// A reader that has greeted as a confined reader of this build, sized for
// the call and handed its request and photo; or nothing, with why in
// call->handOver. A reader that ends before it takes its request (the
// kernel's out-of-memory killer takes an idle reader first) was not the
// photo's: another is taken in its place.
std::optional<Reader> hand_over(const Start& how, Call* call)
{
    constexpr int kAttempts = 3;
    Ending& why = call->handOver;
    why = Ending::Stopped;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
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
        if (why == Ending::Stopped)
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
            // It closed its end: it has ended, or is ending (its socket goes
            // before its exit is told), and says why; one that lives on
            // refuses its request, as no reader of ours does.
            pollfd ended{taken->exited.get(), POLLIN, 0};
            const bool gone = taken->exited.get() >= 0 && ::poll(&ended, 1, kEndingGraceMilliseconds) > 0;
            why = gone ? ungreeted_ending(end_reader(*taken)) : (end_reader(*taken), Ending::NotReader);
            if (why == Ending::Stopped)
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
bool past_clock(pid_t pid, const Call& call, double clock)
{
    const double limit = call.seconds * kClockPerProcessorSecond;
    if (call.secondTry <= 0.0)
        return clock > limit;
    return clock > call.secondTry || (clock > limit && judging::own_clock(pid, clock) > limit);
}

// A call whose reader the machine's load starved is made ready to run once
// more in a judging build (raw_reader_second_try_seconds); false when it is
// not to be.
bool try_again(Call* call, pid_t pid)
{
    if (call->stoppedAs != ReaderEnd::Starved || call->secondTry > 0.0)
        return false;
    const double seconds =
        judging::second_try_seconds(call->seconds * kClockPerProcessorSecond, call->road.has_value());
    Descriptor photo(seconds > 0.0 ? ::open(call->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY) : -1);
    if (photo.get() < 0)
        return false;
    judging::take_report(pid); // none is written by a starved reader; none is left behind
    call->photo = std::move(photo);
    call->reply = rawreader::Reply{};
    call->stoppedAs = ReaderEnd::Answered;
    call->stopSeconds = 0.0;
    call->stopResident = 0;
    call->secondTry = seconds;
    return true;
}

// A sanitizer's build judges a call that failed (raw_reader_reports.h),
// running LibRaw's own road in a second reader under the same limits; a call
// that is LibRaw's road keeps how it ended for that judgement.
void judge_call(Call* call, Ending ending, int status, std::string report)
{
    if (!kRawReaderReports)
        return;
    const bool stopped = call->stoppedAs != ReaderEnd::Answered && call->stoppedAs != ReaderEnd::Reporting;
    ReaderOutcome o;
    o.report = std::move(report);
    if (stopped)
        o.end = call->stoppedAs;
    else if (WIFSIGNALED(status))
        o.end = raw_reader_fault_signal(WTERMSIG(status)) ? ReaderEnd::Signalled : ReaderEnd::NotJudged;
    o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // LibRaw's road that answered ran its steps to their end, even when it
    // was killed as it ended (its exit held up on a loaded machine): it
    // tells that they did not fail.
    if (call->road && ending == Ending::Answered && o.end == ReaderEnd::NotJudged)
        o.end = ReaderEnd::Answered;
    if (call->road) {
        o.seconds = stopped ? call->stopSeconds : call->reply.roadSeconds;
        o.peakBytes = stopped ? call->stopResident : call->reply.roadPeakBytes;
        *call->road = std::move(o);
        return;
    }
    const auto operation = call->request.operation;
    const bool develops = operation == rawreader::Operation::Develop;
    judging::judge(call->path, o, ReaderLimits{call->seconds, call->resident},
                   operation != rawreader::Operation::Develop, develops, [&](uint32_t steps) {
                       Call road;
                       road.road = ReaderOutcome{};
                       if (prepare(&road, call->path, rawreader::Operation::LibRawRoad, nullptr) != 1) {
                           ReaderOutcome notJudged;
                           notJudged.end = ReaderEnd::NotJudged;
                           return notJudged;
                       }
                       road.request.roadSteps = steps;
                       road.request.options = call->request.options;
                       road.request.addressSpace = call->request.addressSpace;
                       road.seconds = call->seconds;
                       road.resident = call->resident;
                       run(&road);
                       return *road.road;
                   });
}

// A call's reader while the program watches it: the reply as it comes, and
// why the program stopped it, if it did.
struct Watch {
    Watch(Reader& r, double ending) : reader(r), start(std::chrono::steady_clock::now()), endingSeconds(ending) {}
    Reader& reader;
    const std::chrono::steady_clock::time_point start;
    const double endingSeconds;
    size_t got = 0;
    // Set when the program stops the reader: why it did.
    bool stopped = false;
    Ending stoppedFor = Ending::Answered;
    void stop(Ending why)
    {
        stopped = true;
        stoppedFor = why;
    }
    std::chrono::steady_clock::time_point answeredAt{};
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
            if (judging::report_prefix().empty() && ReaderKeeper::get().finish(reader, deadline)) {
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
    Usage u;
    const double clock = std::chrono::duration<double>(now - w.start).count();
    // The pages of its block are its memory too: a reader that write()s
    // there holds them without mapping them (2 GB in 3 s, never counted
    // before). Counted beside its resident memory, the rows it wrote
    // through its mapping count twice: 6 bytes a pixel of the 48 its
    // development may hold.
    const bool measured = usage_of(pid, &u);
    u.resident += block_pages(w.reader.block);
    if (measured && u.resident > call->resident)
        w.stop(Ending::OutOfMemory);
    else if (u.seconds > call->seconds || past_clock(pid, *call, clock))
        w.stop(Ending::OutOfTime);
    else
        return;
    call->stoppedAs =
        judging::stop_kind(pid, w.stoppedFor == Ending::OutOfMemory, u.seconds > call->seconds, clock);
    call->stopSeconds = u.seconds;
    call->stopResident = u.resident;
    judging::stop(pid, call->stoppedAs, !call->road, call->seconds);
}

// Watches the reader until it ends, passing its standard error on and
// taking its reply as it comes. Answered when the keeper took the reader
// with the whole reply; otherwise nothing, the reader ended.
std::optional<Ending> watch(Call* call, Watch& w)
{
    Reader& reader = w.reader;
    bool gone = false;
    while (!gone) {
        pollfd fds[3] = {
            {reader.exited.get(), POLLIN, 0}, {reader.errors.fd(), POLLIN, 0}, {reader.channel.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, kWatchMilliseconds);
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            reader.errors.drain();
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
    if (w.stopped && call.stoppedAs == ReaderEnd::Reporting)
        w.stopped = false;
    // A header that came after the reader ended is judged here.
    if (!w.stopped && w.got >= sizeof(rawreader::RecordHeader) && !reply_header_holds(call.reply.header))
        w.stop(Ending::Failed);
    if (w.stopped)
        return confined_answer(w.stoppedFor, call.reply);
    return confined_answer(w.got == sizeof call.reply ? Ending::Answered : unanswered_ending(status), call.reply);
}

// The judge's part once the reader has ended (reader_judging.h): the
// coverage it carried back; a starved call made ready to be tried again
// (true); otherwise the call judged.
bool judge_ended(Call* call, Reader& reader, Ending ending, int status)
{
    if (call->road)
        reader.coverage.reset(); // LibRaw's road is not the program's code to guide the fuzzer by
    else
        judging::take_coverage(reader.coverage.release());
    if (try_again(call, reader.pid))
        return true;
    judge_call(call, ending, status, judging::take_report(reader.pid));
    return false;
}

// Says in the log how a call that did not answer ended, and counts the
// readers their filter ended.
void note_ending(const Call& call, Ending ending, int status, size_t got)
{
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
        gFilterEndings.fetch_add(1, std::memory_order_relaxed);
    if (ending == Ending::Failed && WIFSIGNALED(status))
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

Ending run(Call* call)
{
    const Start how = start_of_call();
    std::optional<Reader> taken = hand_over(how, call);
    if (!taken) {
        if (call->road) {
            // LibRaw's road could not be tried: it says nothing of the file.
            call->road = ReaderOutcome{};
            call->road->end = ReaderEnd::NotJudged;
        }
        return call->handOver;
    }
    Reader& reader = *taken;
    Watch w(reader, std::min<double>(kEndingSeconds, call->seconds));
    if (watch(call, w))
        return confined_answer(Ending::Answered, call->reply);
    const int status = reap(call, w);
    const Ending ending = ending_of(*call, w, status);
    if (judge_ended(call, reader, ending, status))
        return run(call);
    note_ending(*call, ending, status, w.got);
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

// Runs the call within its room.
Ending run_in_room(Call* call)
{
    const TakenRoom room(call->need);
    call->resident = room.bytes();
    call->request.addressSpace = call->resident == UINT64_MAX ? 0 : call->resident;
    return run(call);
}

} // namespace tv::rawclient
