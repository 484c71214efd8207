/*
 * Saves ghosting selections as one line of text and reads them back. The text is a header with
 * width, height, path count and total point count, then for each path its number, E value, point
 * count and x,y pairs. Writing builds the whole text in memory and moves it into place through
 * ReplacementFile. Reading takes two calls: get_mask_info gives the counts by which a caller sizes
 * its arrays, then get_mask_data parses the file again from the start and fills them. Both load
 * the file with slurp and walk it with one forward-moving Scanner.
 */
#include "imageio/formats/ghost_mask_file.h"

#include "imageio/metadata/c_locale_numbers.h"
#include "imageio/formats/file_util.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace tv {

namespace {

using fileio::FilePtr;

// The minimum is checked by get_mask_info alone; the maximum holds for both readers, since slurp
// applies it too.
constexpr int64_t kMinFileSize = 60;
constexpr int64_t kMaxFileSize = 1000000;

// Reads a text the way the scanf patterns of the format do: a space in a
// pattern matches any run of white space (none included), %d skips white
// space first, other characters must match exactly.
class Scanner {
public:
    Scanner(const char* text, const char* end) : p_(text), end_(end) {}

    // In pattern ' ' stands for white space, '%' for a number, anything else
    // for itself; numbers go to out in order. Returns how many numbers were
    // read before the first mismatch (complete() tells whether the whole
    // pattern matched).
    int match(const char* pattern, int* out)
    {
        // n is both the count returned and the next free slot of out, so out needs room for each
        // '%' of the pattern. There is no backtracking: after a mismatch p_ stays where matching
        // stopped, and numbers already stored remain.
        int n = 0;
        for (const char* q = pattern; *q != '\0'; ++q) {
            if (*q == ' ') {
                // Cannot fail, even at the end of the text, so a trailing space in a pattern is
                // optional in the file.
                skip_space();
            } else if (*q == '%') {
                if (!parse_c_int(p_, end_, out + n, &p_))
                    return n;
                ++n;
            } else {
                if (p_ >= end_ || *p_ != *q)
                    return n;
                ++p_;
            }
        }
        complete_ = true;
        return n;
    }
    // Whether the last match consumed its whole pattern.
    bool complete()
    {
        const bool c = complete_;
        complete_ = false;
        return c;
    }

private:
    void skip_space()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r' ||
                             *p_ == '\v' || *p_ == '\f'))
            ++p_;
    }
    const char* p_;
    const char* end_;
    bool complete_ = false;
};

// The four numbers land in this order: width, height, path count, total points over all paths.
constexpr const char* kHeaderPattern = "TonalvistaGhostingMask W% H% N% T%";

// Reads the whole file (at most kMaxFileSize bytes) as text. 0 on success,
// -1 when it cannot be positioned or read, -2 when it is too large,
// -4 when memory cannot be had.
int slurp(FILE* f, std::unique_ptr<char[]>* text, int64_t* size)
{
    *size = fileio::file_size(f);
    if (*size < 0)
        return -1;
    if (*size > kMaxFileSize)
        return -2;
    // The extra zeroed byte ends the text with a NUL and keeps the allocation non-empty for an
    // empty file.
    text->reset(new (std::nothrow) char[static_cast<size_t>(*size) + 1]());
    if (!*text)
        return -4;
    if (std::fread(text->get(), 1, static_cast<size_t>(*size), f) != static_cast<size_t>(*size))
        return -1;
    return 0;
}

} // namespace

// Returns the number of points written, or -1. points holds the x,y pairs of all paths back to
// back, in path order. A 400 x 300 mask with one path of E value 2 through (10,20) and (30,40)
// becomes "TonalvistaGhostingMask W400 H300 N1 T2 S0 E2 P2 C10,20 30,40 ".
int write_mask_file(const char* path, int width, int height, int count, const int* eValues,
                    const int* pointCounts, const int* points)
{
    if (path == nullptr || (count > 0 && (eValues == nullptr || pointCounts == nullptr)))
        return -1;
    std::string s = "TonalvistaGhostingMask W" + std::to_string(width) + " H" +
                    std::to_string(height) + " N" + std::to_string(count);
    int written = 0;
    if (count <= 0) {
        s += " T0";
    } else {
        int64_t total = 0;
        for (int k = 0; k < count; ++k)
            if (pointCounts[k] > 0)
                total += pointCounts[k];
        // Summed in 64 bits so that large counts cannot wrap before this test; the total must fit
        // an int because the readers parse and return it as one.
        if (total > 0x7FFFFFFF || (total > 0 && points == nullptr))
            return -1;
        s += " T" + std::to_string(total);
        const int* p = points;
        for (int k = 0; k < count; ++k) {
            s += " S" + std::to_string(k) + " E" + std::to_string(eValues[k]) + " P" +
                 std::to_string(pointCounts[k]) + " C";
            // p is not reset between paths: each one continues in points where the previous one
            // ended.
            for (int i = 0; i < pointCounts[k]; ++i, p += 2, ++written)
                s += std::to_string(p[0]) + "," + std::to_string(p[1]) + " ";
        }
    }
    ReplacementFile f;
    if (!f.open(path))
        return -1;
    // After a short write commit is not called, and the destructor of f removes the temporary
    // file, so an existing mask at path survives.
    const bool ok = std::fwrite(s.data(), 1, s.size(), f.file()) == s.size();
    return ok && f.commit() ? written : -1;
}

// Returns the total point count, negative on failure. A caller needs count entries for each of
// eValues and pointCounts, and twice the returned value for points.
int get_mask_info(const char* path, int* width, int* height, int* count)
{
    if (path == nullptr || width == nullptr || height == nullptr || count == nullptr)
        return -1;
    FilePtr f(std::fopen(path, "rb"));
    if (!f) {
        std::fprintf(stderr, "get_mask_info - could not open input file\n");
        return -1;
    }
    const int64_t size = fileio::file_size(f.get());
    if (size < 0)
        return -1;
    if (size < kMinFileSize) {
        std::fprintf(stderr,
                     "get_mask_info - %s is too short to be a valid Tonalvista Ghosting Mask file (%d vs %d)\n",
                     path, static_cast<int>(kMinFileSize - 1), static_cast<int>(size));
        return -2;
    }
    // Tested ahead of slurp, which has the same limit but reports it without a message.
    if (size > kMaxFileSize) {
        std::fprintf(stderr, "get_mask_info - %s size %d more than %d Kb\n", path,
                     static_cast<int>(std::min<int64_t>(size, 0x7FFFFFFF)), 1000);
        return -2;
    }
    std::unique_ptr<char[]> text;
    int64_t got = 0;
    const int rc = slurp(f.get(), &text, &got);
    if (rc == -1) {
        std::fprintf(stderr, "get_mask_info - could not read file\n");
        return -1;
    }
    if (rc != 0)
        return rc;
    int v[4] = {0, 0, 0, 0};
    Scanner scan(text.get(), text.get() + got);
    if (scan.match(kHeaderPattern, v) < 4)
        std::fprintf(stderr, "get_mask_info - %s isn't a Tonalvista Ghosting Mask file", path);
    // Callers size their arrays from these numbers.
    if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0)
        return -2;
    *width = v[0];
    *height = v[1];
    *count = v[2];
    return v[3];
}

// Returns the number of points read, or a negative code. The arrays must fit the counts in the
// file's header, as no capacities are passed in. On a failure part way, the paths and points read
// so far stay in them.
int get_mask_data(const char* path, int* eValues, int* pointCounts, int* points)
{
    if (path == nullptr)
        return -1;
    FilePtr f(std::fopen(path, "rb"));
    if (!f) {
        std::fprintf(stderr, "get_mask_data - could not open input file\n");
        return -1;
    }
    std::unique_ptr<char[]> text;
    int64_t size = 0;
    const int rc = slurp(f.get(), &text, &size);
    if (rc == -4)
        return -4;
    int head[4] = {0, 0, 0, 0};
    Scanner scan(text ? text.get() : nullptr, text ? text.get() + size : nullptr);
    if (rc != 0 || scan.match(kHeaderPattern, head) < 4 || head[2] < 0 || head[3] < 0) {
        std::fprintf(stderr, "get_mask_data - %s isn't a Tonalvista Ghosting Mask file", path);
        return -2;
    }
    const int n = head[2];
    const int total = head[3];
    // Comes before the null checks, so a mask without paths may be read with null arrays.
    if (n <= 0)
        return 0;
    if (eValues == nullptr || pointCounts == nullptr || (total > 0 && points == nullptr))
        return -1;
    int read = 0;
    for (int k = 0; k < n; ++k) {
        int sel[3] = {0, 0, 0};
        if (scan.match(" S% E% P% C", sel) < 3 || !scan.complete() || sel[2] < 0) {
            std::fprintf(stderr, "get_mask_data - could not find path header info for path: %d", k);
            return -2;
        }
        // A differing path number is reported but not refused; results are stored by position in
        // the file.
        if (sel[0] != k)
            std::fprintf(stderr, "get_mask_data - selection read is %d but expected %d", sel[0], k);
        eValues[k] = sel[1];
        pointCounts[k] = sel[2];
        // Checked before any point of the path is stored, which keeps writes within 2 x total
        // ints. With a total of 5, 3 points read and a path of 3, 6 > 5 gives -3.
        if (static_cast<int64_t>(read) + sel[2] > total) {
            std::fprintf(stderr, "get_mask_data path %d - nbPoints is %d  but total is %d (read already %d)",
                         k, sel[2], total, read);
            return -3;
        }
        for (int i = 0; i < sel[2]; ++i) {
            int xy[2] = {0, 0};
            if (scan.match("%,% ", xy) < 2) {
                std::fprintf(stderr, "get_mask_data - could not find coords at path %d  for point %d\n", k, read);
                return -1;
            }
            points[2 * static_cast<int64_t>(read)] = xy[0];
            points[2 * static_cast<int64_t>(read) + 1] = xy[1];
            ++read;
        }
    }
    // Can be less than the header's total when the paths together hold fewer points.
    return read;
}

} // namespace tv
