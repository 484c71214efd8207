// A RAW reader's standard error as the program passes it on: whole lines,
// their control bytes made visible, at most one buffer read a look.
#include "imageio/raw/client/reader_errors.h"

#include "imageio/raw/wire/raw_reader_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace tv;
using tv::rawclient::ReaderErrors;
using tv::rawclient::visible_reader_line;

namespace {

struct VisibleCase {
    const char* name;
    std::string written;
    std::string shown;
};

void PrintTo(const VisibleCase& c, std::ostream* os) { *os << c.name; }

const VisibleCase kVisible[] = {
    {"plain_text", "LibRaw: corrupt data near 0x1a2b", "LibRaw: corrupt data near 0x1a2b"},
    {"nul", std::string("before\0after", 12), "before\\x00after"},
    {"escape_sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
    {"carriage_return_tab_delete", "a\rb\tc\x7f", "a\\x0db\\x09c\\x7f"},
    {"backslash", "a\\x00", "a\\\\x00"},
    {"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
    {"c1_control_in_utf8", "\xc2\x9b" "31m", "\\xc2\\x9b31m"},
    {"stray_and_cut_bytes", "\xff\xc3 \xe2\x82", "\\xff\\xc3 \\xe2\\x82"},
    {"overlong_and_surrogate", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
};

struct VisibleLine : ::testing::TestWithParam<VisibleCase> {};

} // namespace

TEST_P(VisibleLine, ShowsWhatWasWrittenAndNoControlByte)
{
    const std::string shown = visible_reader_line(GetParam().written);
    EXPECT_EQ(shown, GetParam().shown);
    for (const char c : shown)
        EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20) || c == 0x7f) << int(c);
}

INSTANTIATE_TEST_SUITE_P(Cases, VisibleLine, ::testing::ValuesIn(kVisible),
                         [](const ::testing::TestParamInfo<VisibleCase>& i) { return std::string(i.param.name); });

namespace {

// A pipe whose read end a ReaderErrors takes, its lines written to a file
// the test reads.
class ErrorPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe2(ends_, O_CLOEXEC), 0);
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        errors_ = ReaderErrors(ends_[0], out_);
        errors_.set_reader(77);
    }
    void TearDown() override
    {
        if (ends_[1] >= 0)
            close(ends_[1]);
        if (out_)
            std::fclose(out_);
    }

    void write_all(const std::string& bytes)
    {
        ASSERT_EQ(write(ends_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void close_writer()
    {
        close(ends_[1]);
        ends_[1] = -1;
    }
    int waiting() const
    {
        int bytes = -1;
        ioctl(errors_.fd(), FIONREAD, &bytes);
        return bytes;
    }
    std::string passed()
    {
        std::fflush(out_);
        std::rewind(out_);
        std::string text;
        for (int c; (c = std::fgetc(out_)) != EOF;)
            text += char(c);
        return text;
    }

    int ends_[2] = {-1, -1};
    std::FILE* out_ = nullptr;
    ReaderErrors errors_;
};

} // namespace

// A reader that writes faster than it is read costs each look one buffer:
// the caller's turn (a call's watch, the keeper's thread) goes on.
TEST_F(ErrorPipe, ADrainReadsOneBufferAtTheMost)
{
    const std::string line(99, 'w');
    std::string flood;
    while (flood.size() < 3 * ReaderErrors::kBufferBytes + 100)
        flood += line + "\n";
    write_all(flood);
    int before = waiting();
    ASSERT_EQ(before, int(flood.size()));
    int looks = 0;
    for (bool more = true; more; ++looks) {
        more = errors_.drain();
        const int now = waiting();
        EXPECT_LE(before - now, int(ReaderErrors::kBufferBytes));
        EXPECT_EQ(more, before - now == int(ReaderErrors::kBufferBytes));
        before = now;
    }
    EXPECT_EQ(looks, 4);
    EXPECT_EQ(waiting(), 0);
    // Nothing waiting, the writer still there: the look does not wait.
    EXPECT_FALSE(errors_.drain());
    EXPECT_GE(errors_.fd(), 0);
    close_writer();
    errors_.finish();
    EXPECT_LT(errors_.fd(), 0);
    // Whole lines, each marked, up to the bound, and a word that the rest
    // was left out.
    const std::string text = passed();
    const std::string marked = "tonalvista-raw-reader[77]: " + line + "\n";
    size_t lines = 0;
    for (size_t at = text.find(marked); at != std::string::npos; at = text.find(marked, at + marked.size()))
        ++lines;
    EXPECT_EQ(lines, ReaderErrors::kPassedBytes / (line.size() + 1) + 1);
    EXPECT_NE(text.find("tonalvista-raw-reader[77]: (the rest of what it wrote is left out)\n"), std::string::npos);
}

// A NUL no longer cuts a line, an escape sequence no longer reaches the
// terminal, and a line that ends without its new line is passed on as the
// reader ends.
TEST_F(ErrorPipe, PassesLinesWholeWithTheirControlBytesVisible)
{
    static const char kLine[] = "first\0half \x1b[2Jcleared\n";
    write_all(std::string(kLine, sizeof kLine - 1));
    write_all("unfinished");
    while (errors_.drain()) {
    }
    EXPECT_EQ(passed(), "tonalvista-raw-reader[77]: first\\x00half \\x1b[2Jcleared\n");
    close_writer();
    errors_.finish();
    EXPECT_EQ(passed(), "tonalvista-raw-reader[77]: first\\x00half \\x1b[2Jcleared\n"
                        "tonalvista-raw-reader[77]: unfinished\n");
}

// Past the bound, a look drops all that has come but the last line, unread
// (it would have cost the program as much as the reader's writing it), and
// the call the reader's filter named there, its last words, is still seen.
TEST_F(ErrorPipe, PastTheBoundALookDropsAllButTheLastLine)
{
    const std::string line(63, 'n');
    std::string bound;
    while (bound.size() < ReaderErrors::kPassedBytes + 100)
        bound += line + "\n";
    write_all(bound);
    while (errors_.drain()) {
    }
    // More than three buffers, within a pipe's 64 kB, then the filter's word.
    std::string flood;
    while (flood.size() < 3 * ReaderErrors::kBufferBytes + 5000)
        flood += line + "\n";
    write_all(flood + rawreader::kFilteredCallLine + "231\n");
    const auto now = std::chrono::steady_clock::now();
    errors_.look(now);
    EXPECT_EQ(waiting(), 0);
    EXPECT_FALSE(errors_.due(now));
    close_writer();
    errors_.finish();
    EXPECT_EQ(errors_.filtered_call(), 231);
    // Nothing of it passed on: only the bound's lines and the word that the
    // rest was left out.
    const std::string text = passed();
    EXPECT_EQ(text.find(rawreader::kFilteredCallLine), std::string::npos);
    EXPECT_NE(text.find("(the rest of what it wrote is left out)"), std::string::npos);
}

// The call the reader's filter named as it ended it is kept for the log,
// even past the bound of what is passed on; anything else in its place is
// not taken for it.
TEST_F(ErrorPipe, KeepsTheCallItsFilterNamed)
{
    std::string flood;
    while (flood.size() < ReaderErrors::kPassedBytes + 100)
        flood += "a warning\n";
    write_all(flood);
    write_all(std::string(rawreader::kFilteredCallLine) + "102x\n");
    while (errors_.drain()) {
    }
    EXPECT_EQ(errors_.filtered_call(), -1);
    write_all(std::string(rawreader::kFilteredCallLine) + "102\n");
    close_writer();
    errors_.finish();
    EXPECT_EQ(errors_.filtered_call(), 102);
}
