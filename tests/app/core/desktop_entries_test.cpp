// The desktop's image applications: which entries are offered, and the
// argument list that opens a file with one (never through a shell).
#include "app/common/desktop_entries.h"

#include "kit/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tv;

namespace {

// Parent folders come first because an ofstream creates only the file, not the folders above it.
// The stream is a temporary, so it closes at the end of its statement and the text is on disk
// before any reader opens the file.
void write_text(const std::filesystem::path& p, const std::string& text)
{
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Builds an entry with two decoys: a localised Name[de] right after Name, and an action group with
// a Name and Exec of its own. The extra text goes in before the action group, so its keys belong
// to the main group. It must end in a newline, or the next group header would run on in its last
// line.
std::string entry(const std::string& name, const std::string& mime, const std::string& extra = {})
{
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nName[de]=Lokal " + name + "\nExec=" + name +
           " %U\nMimeType=" + mime + "\n" + extra + "[Desktop Action New]\nName=Other\nExec=other\n";
}

} // namespace

TEST(DesktopEntries, OffersVisibleEntriesThatOpenJpegOrTiff)
{
    tvkit::ScratchDir home("tv_apps_home"), system("tv_apps_sys");
    write_text(home.path("viewer.desktop"), entry("Viewer", "image/png;image/jpeg;"));
    write_text(home.path("editor.desktop"), entry("Editor", "image/tiff"));
    write_text(home.path("text.desktop"), entry("Text", "text/plain;"));
    write_text(home.path("hidden.desktop"), entry("Hidden", "image/jpeg;", "NoDisplay=true\n"));
    write_text(home.path("gone.desktop"), entry("Gone", "image/jpeg;", "Hidden=true\n"));
    write_text(home.path("notes.txt"), entry("Notes", "image/jpeg;"));
    // The same file name in a later folder is hidden by the earlier one.
    write_text(system.path("viewer.desktop"), entry("System Viewer", "image/jpeg;"));
    write_text(system.path("albums.desktop"), entry("Albums", "image/jpeg;"));

    // Folder order is precedence: home comes before system, and a folder that does not exist adds
    // nothing and does not fail the call.
    const auto apps = image_applications({home.dir().string(), system.dir().string(), "/no/such/folder"});
    std::vector<std::string> names;
    for (const auto& a : apps)
        names.push_back(a.name);
    // The list is sorted by name, not by folder: Albums comes from the later folder yet stands
    // first. Editor shows that a MimeType without a closing semicolon still counts, and notes.txt
    // is left out for its extension although its text is a valid entry.
    EXPECT_EQ(names, (std::vector<std::string>{"Albums", "Editor", "Viewer"}));
    EXPECT_EQ(apps.back().fileName, "viewer.desktop");
    EXPECT_EQ(apps.back().path, home.path("viewer.desktop").string());
}

TEST(DesktopEntries, ReadsOnlyTheMainGroup)
{
    tvkit::ScratchDir d("tv_apps");
    write_text(d.path("a.desktop"), "# comment\n[Desktop Entry]\nName=Photo Tool\nExec=\"/opt/photo tool/bin/pt\" --open %f\n"
                                    "MimeType=image/jpeg\n[Desktop Action X]\nExec=rm -rf /\n");
    const auto e = read_desktop_entry(d.path("a.desktop").string());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "Photo Tool");
    // The command is kept raw, with quotes and %f in place; splitting it is left to
    // exec_arguments.
    EXPECT_EQ(e->exec, "\"/opt/photo tool/bin/pt\" --open %f");
    EXPECT_FALSE(read_desktop_entry(d.path("missing.desktop").string()));
    // Keys before any group header belong to no entry, so this file gives nothing, just like a
    // missing one.
    write_text(d.path("b.desktop"), "Name=No group\n");
    EXPECT_FALSE(read_desktop_entry(d.path("b.desktop").string()));
}

// One Exec line and the argument list it must give. An empty argv means that nothing can be
// started.
struct ExecCase {
    const char* name;
    const char* exec;
    std::vector<std::string> argv;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.name; }

class ExecArguments : public ::testing::TestWithParam<ExecCase> {};

// The file name carries a blank, a quote, a dollar and a semicolon: it must
// arrive as one argument exactly as it is.
const std::string kFile = "/photos/my \"best\" $HOME;shot.jpg";

TEST_P(ExecArguments, FileIsOneArgument)
{
    // Whole vectors are compared, so a file name split at its blank fails by count as well as by
    // content.
    EXPECT_EQ(exec_arguments(GetParam().exec, kFile), GetParam().argv);
}

// The file replaces the first file code, or is appended when the line has none. %U takes a URL, in
// which the blank becomes %20 and the semicolon %3B while the slashes stay. An unclosed quote
// voids the whole line. The case names become part of the test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecArguments,
    ::testing::Values(
        ExecCase{"file_code", "viewer %f", {"viewer", kFile}},
        ExecCase{"list_code", "viewer --new %F", {"viewer", "--new", kFile}},
        ExecCase{"url_code", "viewer %U", {"viewer", "file:///photos/my%20%22best%22%20%24HOME%3Bshot.jpg"}},
        ExecCase{"no_code_appends", "viewer --single", {"viewer", "--single", kFile}},
        ExecCase{"quoted_program", "\"/opt/my app/run\" %f", {"/opt/my app/run", kFile}},
        ExecCase{"escapes_in_quotes", "sh-free \"a \\\"b\\\"\" %f", {"sh-free", "a \"b\"", kFile}},
        ExecCase{"other_codes_dropped", "viewer %i %c %k %f", {"viewer", kFile}},
        ExecCase{"percent", "viewer 100%% %f", {"viewer", "100%", kFile}},
        ExecCase{"code_inside_word", "viewer --file=%f", {"viewer", "--file=" + kFile}},
        ExecCase{"only_first_file_code", "viewer %f %F", {"viewer", kFile}},
        ExecCase{"broken_quotes", "viewer \"%f", {}},
        ExecCase{"empty", "", {}}),
    [](const auto& p) { return std::string(p.param.name); });
