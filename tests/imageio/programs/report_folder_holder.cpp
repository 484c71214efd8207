// Holds the RAW reader's report folder (raw_reader_reports.h) and ends as
// asked, for the test that no way of ending leaves the folder behind: it
// prints where the reports go and waits for its standard input to end;
// then with "kill" it waits to be killed, with "abort" it aborts and with
// "exit" it returns (the only end that runs the exit handlers).
#include "imageio/raw/judge/raw_reader_reports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    std::printf("%s\n", tv::raw_reader_report_prefix().c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    if (std::strcmp(argv[1], "kill") == 0)
        for (;;)
            pause();
    if (std::strcmp(argv[1], "abort") == 0)
        std::abort();
    return 0;
}
