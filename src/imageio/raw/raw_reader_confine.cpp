#include "imageio/raw/raw_reader_confine.h"

#include "imageio/raw/raw_reader_records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tv::rawreader {

namespace {

class Filter {
public:
    explicit Filter(uint32_t otherwise) : ctx_(seccomp_init(otherwise)) {}
    ~Filter()
    {
        if (ctx_)
            seccomp_release(ctx_);
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    bool made() const { return ctx_ != nullptr && ok_; }

    // `action` for each call, whatever its arguments.
    void rule(uint32_t action, std::initializer_list<int> calls)
    {
        for (const int call : calls)
            add(seccomp_rule_add(ctx_, action, call, 0), call);
    }
    // `action` for `call` when all of `conditions` hold.
    void rule_if(uint32_t action, int call, std::initializer_list<scmp_arg_cmp> conditions)
    {
        add(seccomp_rule_add_array(ctx_, action, call, unsigned(conditions.size()), conditions.begin()), call);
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
    void add(int result, int call)
    {
        if (result == 0 || !ctx_)
            return;
        std::fprintf(stderr, "tonalvista-raw-reader: no filter rule for system call %d: %s\n", call,
                     std::strerror(-result));
        ok_ = false;
    }

    scmp_filter_ctx ctx_;
    bool ok_ = true;
};

const uint32_t kRefuse = SCMP_ACT_ERRNO(EACCES);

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
    // fstat as the C library makes it: fstatat of the descriptor itself.
    f.rule_if(SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), {condition(3, SCMP_CMP_EQ, AT_EMPTY_PATH)});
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

bool confine_raw_reader(pid_t parent)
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
    Filter filter(kSanitizerBuild ? SCMP_ACT_ALLOW : SCMP_ACT_KILL_PROCESS);
    if (kSanitizerBuild)
        sanitizer_rules(filter, parent);
    else
        plain_rules(filter);
    return filter.load();
}

bool raw_reader_confined() { return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 2; }

} // namespace tv::rawreader
