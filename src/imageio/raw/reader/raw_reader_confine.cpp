#include "imageio/raw/reader/raw_reader_confine.h"

#include "imageio/raw/wire/raw_reader_records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace tv::rawreader {

namespace {

class Filter {
public:
    // A call of another processor's calling convention (a 64-bit x86
    // program may make the 32-bit calls, with numbers of their own, through
    // int 0x80) is outside every rule: it ends the reader.
    explicit Filter(uint32_t otherwise) : ctx_(seccomp_init(otherwise)), otherwise_(otherwise)
    {
        if (ctx_)
            add(seccomp_attr_set(ctx_, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS), -1);
    }
    ~Filter()
    {
        if (ctx_)
            seccomp_release(ctx_);
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    bool made() const { return ctx_ != nullptr && ok_; }

    // `call` allowed whatever its arguments, and every other rule for it
    // left out (confine_raw_reader_allowing).
    void allow_whole(int call)
    {
        if (call == __NR_SCMP_ERROR) {
            std::fprintf(stderr, "tonalvista-raw-reader: no such system call to allow\n");
            ok_ = false;
            return;
        }
        add(seccomp_rule_add(ctx_, SCMP_ACT_ALLOW, call, 0), call);
        whole_.push_back(call);
    }

    // `action` for each call, whatever its arguments.
    // (A rule whose action is the filter's own for every other call is
    // left out: it changes nothing, and libseccomp refuses it.)
    void rule(uint32_t action, std::initializer_list<int> calls)
    {
        for (const int call : calls)
            if (!allowed_whole(call) && action != otherwise_)
                add(seccomp_rule_add(ctx_, action, call, 0), call);
    }
    // `action` for `call` when all of `conditions` hold.
    void rule_if(uint32_t action, int call, std::initializer_list<scmp_arg_cmp> conditions)
    {
        if (!allowed_whole(call) && action != otherwise_)
            add(seccomp_rule_add_array(ctx_, action, call, unsigned(conditions.size()), conditions.begin()), call);
    }

    // A filter put on a process that already runs threads: every thread
    // takes it, not only the calling one; and no-new-privileges is already
    // set (the C library's call that sets it is outside the first filter).
    void for_every_thread()
    {
        add(seccomp_attr_set(ctx_, SCMP_FLTATR_CTL_TSYNC, 1), -1);
        add(seccomp_attr_set(ctx_, SCMP_FLTATR_CTL_NNP, 0), -1);
    }

    bool load()
    {
        if (!made())
            return false;
        const int r = seccomp_load(ctx_);
        if (r != 0)
            std::fprintf(stderr, "tonalvista-raw-reader: the system-call filter could not be loaded: %s\n",
                         std::strerror(-r));
        return r == 0;
    }

private:
    bool allowed_whole(int call) const
    {
        for (const int c : whole_)
            if (c == call)
                return true;
        return false;
    }

    void add(int result, int call)
    {
        if (result == 0 || !ctx_)
            return;
        if (call < 0)
            std::fprintf(stderr, "tonalvista-raw-reader: the filter could not be made: %s\n", std::strerror(-result));
        else
            std::fprintf(stderr, "tonalvista-raw-reader: no filter rule for system call %d: %s\n", call,
                         std::strerror(-result));
        ok_ = false;
    }

    scmp_filter_ctx ctx_;
    uint32_t otherwise_;
    bool ok_ = true;
    std::vector<int> whole_;
};

const uint32_t kRefuse = SCMP_ACT_ERRNO(EACCES);

// The trapped call's arguments and result, in the registers the kernel
// saved for the signal.
#if defined(__x86_64__)
greg_t& trapped_argument(ucontext_t* c, int index)
{
    static constexpr int kRegisters[] = {REG_RDI, REG_RSI, REG_RDX, REG_R10};
    return c->uc_mcontext.gregs[kRegisters[index]];
}
greg_t& trapped_result(ucontext_t* c) { return c->uc_mcontext.gregs[REG_RAX]; }
#elif defined(__aarch64__)
auto& trapped_argument(ucontext_t* c, int index) { return c->uc_mcontext.regs[index]; }
auto& trapped_result(ucontext_t* c) { return c->uc_mcontext.regs[0]; }
#else
#error "answer_fstatat reads a trapped call's registers: name them for this processor"
#endif

// Writes kFilteredCallLine with the call's number on standard error, as a
// signal handler may: no allocation (the call may have been made inside
// the allocator) and one write.
void say_filtered_call(int call)
{
    char line[sizeof kFilteredCallLine + 16];
    size_t n = sizeof kFilteredCallLine - 1;
    std::memcpy(line, kFilteredCallLine, n);
    char digits[12];
    int count = 0;
    unsigned v = call < 0 ? 0u - unsigned(call) : unsigned(call);
    do {
        digits[count++] = char('0' + v % 10);
        v /= 10;
    } while (v > 0 && count < int(sizeof digits));
    if (call < 0)
        line[n++] = '-';
    while (count > 0)
        line[n++] = digits[--count];
    line[n++] = '\n';
    [[maybe_unused]] const ssize_t written = ::write(2, line, n);
}

// The filter's trap (plain_rules): a call outside its list, named on
// standard error before the reader ends with SIGSYS, as the filter would
// have ended it (a library updated under the reader that makes a call the
// list does not hold is then found in the log by its name, not only as a
// signal); or a newfstatat, answered: with an empty path (or none, which
// the kernel takes for an empty one since Linux 6.11), fstat's of the
// descriptor, through the fstat call, which takes a descriptor and nothing
// else; with any other path EACCES, as for every path the reader may not
// look at. The path is read here, in the reader's own memory, and never
// given to the kernel, so nothing the reader writes there, before or while
// it is read, reaches a file but the descriptor's. (A trap met while the
// reader blocks SIGSYS, as the C library does while it makes a thread,
// ends it at once, unnamed.)
void answer_fstatat(int, siginfo_t* info, void* context)
{
    auto* c = static_cast<ucontext_t*>(context);
    // SYS_SECCOMP of the kernel's headers, which the C library's do not name.
    constexpr int kBySeccomp = 1;
    if (info->si_code != kBySeccomp || info->si_syscall != __NR_newfstatat) {
        // Not the answered call: a SIGSYS ends the reader, as it would
        // without this handler.
        if (info->si_code == kBySeccomp)
            say_filtered_call(info->si_syscall);
        signal(SIGSYS, SIG_DFL);
        raise(SIGSYS);
        return;
    }
    const int saved = errno;
    const auto* path = reinterpret_cast<const char*>(trapped_argument(c, 1));
    long result = -EACCES;
    if (path == nullptr || path[0] == '\0') {
        result = syscall(SYS_fstat, int(trapped_argument(c, 0)), reinterpret_cast<void*>(trapped_argument(c, 2)));
        if (result < 0)
            result = -errno;
    }
    trapped_result(c) = result;
    errno = saved;
}

bool answer_fstatat_here()
{
    struct sigaction a {};
    a.sa_sigaction = answer_fstatat;
    a.sa_flags = SA_SIGINFO;
    sigemptyset(&a.sa_mask);
    if (sigaction(SIGSYS, &a, nullptr) == 0)
        return true;
    std::fprintf(stderr, "tonalvista-raw-reader: the answer to fstat could not be put in place: %s\n",
                 std::strerror(errno));
    return false;
}

// A condition on argument `index`, as libseccomp's SCMP_A*_32 and SCMP_A*_64
// macros make it (C compound literals, which C++ does not have); a masked
// comparison takes the mask first. The filter sees the whole register: a
// 32-bit value is compared widened without its sign, which matches every
// value compared here but a negative one, which the C library passes
// sign-extended (only its sign bit is tested, masked).
scmp_arg_cmp condition(unsigned index, scmp_compare op, uint64_t a, uint64_t b = 0)
{
    scmp_arg_cmp c{};
    c.arg = index;
    c.op = op;
    c.datum_a = a;
    c.datum_b = b;
    return c;
}

// A plain build: only what reading a photo and answering take.
void plain_rules(Filter& f)
{
    f.rule(SCMP_ACT_ALLOW,
           {
               // the photo, the socket, the shared block, standard error
               SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64),
               SCMP_SYS(preadv), SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(ftruncate),
               SCMP_SYS(recvmsg), SCMP_SYS(recvfrom), SCMP_SYS(sendmsg), SCMP_SYS(sendto), SCMP_SYS(poll),
               SCMP_SYS(ppoll),
               // memory
               SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
               SCMP_SYS(brk),
               // threads and waiting (LibRaw's parallel loops)
               SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield),
               SCMP_SYS(sched_getaffinity), SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep),
               SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(getpid),
               SCMP_SYS(gettid), SCMP_SYS(getrandom), SCMP_SYS(restart_syscall),
               // the machine's memory (sysconf)
               SCMP_SYS(sysinfo),
               // its own signals
               SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
               SCMP_SYS(exit), SCMP_SYS(exit_group),
           });
    // fstat as the C library makes it: newfstatat of the descriptor, an
    // empty path and AT_EMPTY_PATH. The filter cannot read the path, and
    // with any other one the call tells the facts of that file (of an
    // absolute path whatever the descriptor): the call is trapped and
    // answered (answer_fstatat). (Trapped as every call outside the list
    // is: the rule says so where the list is read.)
    f.rule_if(SCMP_ACT_TRAP, SCMP_SYS(newfstatat), {condition(3, SCMP_CMP_EQ, AT_EMPTY_PATH)});
    // The filter that ends thread making (forbid_new_threads), for every
    // thread: a filter can only be added to, never loosened; and no other
    // flag (one of them lets the process out of a processor's mitigation).
    const uint64_t tsync = SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_TSYNC_ESRCH;
    f.rule_if(SCMP_ACT_ALLOW, SCMP_SYS(seccomp),
              {condition(0, SCMP_CMP_EQ, SECCOMP_SET_MODE_FILTER), condition(1, SCMP_CMP_MASKED_EQ, ~tsync, 0)});
    // A copy of the photo's descriptor (raw_photo_file.h), and its flags;
    // not F_SETOWN, which would have the kernel signal another process.
    for (const int command : {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL, F_SETFL})
        f.rule_if(SCMP_ACT_ALLOW, SCMP_SYS(fcntl), {condition(1, SCMP_CMP_EQ, unsigned(command))});
    // Threads only: a new process would not be confined by what it shares.
    f.rule_if(SCMP_ACT_ALLOW, SCMP_SYS(clone), {condition(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
    // clone3 takes its flags in memory, which a filter cannot read: the C
    // library makes its threads with clone when clone3 is missing.
    f.rule(SCMP_ACT_ERRNO(ENOSYS), {SCMP_SYS(clone3)});
    // abort() and raise() signal the process itself, and no other.
    f.rule_if(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), {condition(0, SCMP_CMP_EQ, unsigned(getpid()))});
    // Whether it is confined (raw_reader_confined).
    f.rule_if(SCMP_ACT_ALLOW, SCMP_SYS(prctl), {condition(0, SCMP_CMP_EQ, PR_GET_SECCOMP)});
    // Its own limits (the address space the request allows).
    f.rule_if(SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), {condition(0, SCMP_CMP_EQ, 0)});
    // What libraries ask of files and terminals fails as it would for a
    // file that is not there, rather than ending the reader.
    f.rule(kRefuse, {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(creat), SCMP_SYS(stat), SCMP_SYS(lstat),
                     SCMP_SYS(statx), SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2),
                     SCMP_SYS(readlink), SCMP_SYS(readlinkat)});
    f.rule_if(kRefuse, SCMP_SYS(newfstatat), {condition(3, SCMP_CMP_NE, AT_EMPTY_PATH)});
    f.rule(SCMP_ACT_ERRNO(ENOTTY), {SCMP_SYS(ioctl)});
}

// A sanitizer's build: everything its reports take (see the header), but
// no network and no signal to the program or to a group of processes.
void sanitizer_rules(Filter& f, pid_t parent)
{
    f.rule(kRefuse, {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen),
                     SCMP_SYS(accept), SCMP_SYS(accept4)});
    for (const int call : {SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(tgkill)}) {
        f.rule_if(SCMP_ACT_ERRNO(EPERM), call, {condition(0, SCMP_CMP_EQ, unsigned(parent))});
        f.rule_if(SCMP_ACT_ERRNO(EPERM), call, {condition(0, SCMP_CMP_EQ, 0)});
        f.rule_if(SCMP_ACT_ERRNO(EPERM), call, {condition(0, SCMP_CMP_MASKED_EQ, 0x80000000u, 0x80000000u)});
    }
}

} // namespace

bool confine_raw_reader(pid_t parent) { return confine_raw_reader_allowing(parent, {}); }

bool confine_raw_reader_allowing(pid_t parent, const std::vector<std::string>& allowed)
{
    // Should the machine run short while readers work, the kernel is to end
    // a reader (a photo refused) before the program (every open set lost).
    if (FILE* f = std::fopen("/proc/self/oom_score_adj", "w")) {
        std::fputs("1000", f);
        std::fclose(f);
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        std::fprintf(stderr, "tonalvista-raw-reader: no-new-privileges could not be set: %s\n", std::strerror(errno));
        return false;
    }
    // A call outside the list is trapped (answer_fstatat), named and ends
    // the reader: never made, as with a filter that kills at once.
    Filter filter(kSanitizerBuild ? SCMP_ACT_ALLOW : SCMP_ACT_TRAP);
    for (const std::string& call : allowed)
        filter.allow_whole(seccomp_syscall_resolve_name(call.c_str()));
    if (kSanitizerBuild)
        sanitizer_rules(filter, parent);
    else if (answer_fstatat_here())
        plain_rules(filter);
    else
        return false;
    return filter.load();
}

bool forbid_new_threads()
{
    Filter filter(SCMP_ACT_ALLOW);
    filter.for_every_thread();
    filter.rule_if(SCMP_ACT_KILL_PROCESS, SCMP_SYS(clone), {condition(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
    // As in the first filter: the C library falls back to clone.
    filter.rule(SCMP_ACT_ERRNO(ENOSYS), {SCMP_SYS(clone3)});
    return filter.load();
}

bool raw_reader_confined() { return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 2; }

} // namespace tv::rawreader
