// reader_descriptors FILE: reads FILE's RAW description through the RAW
// reader with the caller's low descriptors in several layouts, each in a
// process of its own. The reader is given descriptors on fixed numbers (its
// socket on 3, its shared block on 4, in this build its coverage block on
// 5): one placed over another not yet moved clear, or one left on its own
// number with its close-on-exec mark, costs the reader its coverage block,
// which the reader then reports as a fault of ours and this program's child
// aborts with. Exits 0 when every child ended well.
#include "imageio/imageio.h"
#include "imageio/raw/client/raw_reader_room.h"

#include <cstdio>
#include <initializer_list>
#include <set>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: reader_descriptors FILE\n");
        return 2;
    }
    // One call here first: the children, forked from a process whose
    // readers are kept by this one, start their own reader on the calling
    // thread, nothing else opening descriptors beside it.
    tv::RawInfo first{};
    if (tv::is_raw_reader_code(tv::read_raw_description(argv[1], nullptr, &first, nullptr))) {
        std::fprintf(stderr, "reader_descriptors: the reader failed on %s\n", argv[1]);
        return 1;
    }
    int failed = 0;
    // The numbers left free below 64, the rest held.
    for (const std::set<int>& free : {std::set<int>{3, 4}, std::set<int>{3, 5}, std::set<int>{3, 4, 5},
                                      std::set<int>{3, 4, 5, 6, 7, 8, 9}}) {
        const pid_t child = fork();
        if (child == 0) {
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            for (int fd = 3; fd < 64; ++fd)
                if (!free.count(fd))
                    dup2(2, fd);
            // A room of its own, so that the call opens nothing but the
            // photo and what it gives the reader (the machine's memory is
            // otherwise read from files it keeps open).
            tv::set_raw_reader_room(uint64_t{4} << 30);
            tv::RawInfo info{};
            const int code = tv::read_raw_description(argv[1], nullptr, &info, nullptr);
            _exit(tv::is_raw_reader_code(code) ? 1 : 0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "reader_descriptors: with %zu low descriptors free the call failed (status %d)\n",
                         free.size(), status);
            failed = 1;
        }
    }
    return failed;
}
