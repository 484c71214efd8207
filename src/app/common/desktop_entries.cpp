/*
 * Finds the desktop's image applications and builds the command that opens a file with one. The
 * folder list feeds image_applications, which reads the entries and keeps the usable ones; the
 * exec text of a chosen entry then goes, still raw, to exec_arguments. Failures show as empty
 * results: no entry for an unreadable file, no arguments for a broken command. Nothing is cached,
 * so a new call sees the folders and environment as they are then.
 */
#include "app/common/desktop_entries.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace tv {

namespace {

// Also strips a carriage return, so files with Windows line ends read the same.
std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Empty items vanish, so the usual closing semicolon adds nothing: "image/jpeg;image/tiff;" gives
// two items.
std::vector<std::string> split_list(const std::string& value)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : value) {
        if (c == ';') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// The escapes of a string value (\s \n \t \r \\).
std::string unescape_value(const std::string& v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        // An unlisted escape yields the character itself, which also covers the doubled backslash;
        // a single backslash at the very end is kept.
        if (v[i] == '\\' && i + 1 < v.size()) {
            const char n = v[++i];
            out += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        } else {
            out += v[i];
        }
    }
    return out;
}

std::string file_url(const std::string& path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

std::optional<DesktopEntry> read_desktop_entry(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    DesktopEntry e;
    e.path = path;
    e.fileName = std::filesystem::path(path).filename().string();
    bool inGroup = false, sawGroup = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        if (t[0] == '[') {
            // Any other group header switches reading off again, so keys of later groups, such as
            // actions, cannot overwrite the main ones; sawGroup remembers that the main group was
            // there.
            inGroup = t == "[Desktop Entry]";
            sawGroup = sawGroup || inGroup;
            continue;
        }
        if (!inGroup)
            continue;
        // Splits at the first equals sign only, so a value like "app --file=%f" stays whole.
        const auto eq = t.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = trim(t.substr(0, eq));
        const std::string value = trim(t.substr(eq + 1));
        // Keys are compared whole, so "Name[de]" does not match. When a key is repeated, the last
        // one wins.
        if (key == "Name")
            e.name = unescape_value(value);
        else if (key == "Exec")
            e.exec = value; // its own quoting rules: exec_arguments
        else if (key == "MimeType")
            e.mimeTypes = split_list(value);
        else if (key == "Hidden")
            e.hidden = value == "true";
        else if (key == "NoDisplay")
            e.noDisplay = value == "true";
    }
    if (!sawGroup)
        return std::nullopt;
    return e;
}

std::vector<std::string> desktop_application_folders()
{
    std::vector<std::string> out;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // An empty variable counts as unset. Without either variable the list has no personal folder
    // and begins with the shared ones.
    if (dataHome && *dataHome)
        out.push_back(std::string(dataHome) + "/applications");
    else if (home && *home)
        out.push_back(std::string(home) + "/.local/share/applications");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    const std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    size_t start = 0;
    // The last piece has no colon, so its end is the string's size and the next start, size + 1,
    // ends the loop. Empty pieces are skipped: "/a::/b" gives two folders.
    while (start <= list.size()) {
        const size_t colon = std::min(list.find(':', start), list.size());
        if (colon > start)
            out.push_back(list.substr(start, colon - start) + "/applications");
        start = colon + 1;
    }
    return out;
}

std::vector<DesktopEntry> image_applications(const std::vector<std::string>& folders)
{
    namespace fs = std::filesystem;
    std::vector<DesktopEntry> out;
    std::set<std::string> seen;
    for (const auto& folder : folders) {
        std::error_code ec;
        std::vector<fs::path> files;
        // A missing or unreadable folder sets ec and counts as empty instead of throwing; the
        // search goes on with the next folder.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".desktop")
                files.push_back(it->path());
        // Directory order is unspecified; sorting here gives entries of equal name a fixed order,
        // which the stable sort below keeps.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            const std::string id = f.filename().string();
            // The file name is claimed before the entry is read, so a personal copy marked Hidden
            // removes the shared application as well.
            if (!seen.insert(id).second)
                continue;
            const auto e = read_desktop_entry(f.string());
            if (!e || e->hidden || e->noDisplay || e->exec.empty() || e->name.empty())
                continue;
            const bool images = std::any_of(e->mimeTypes.begin(), e->mimeTypes.end(),
                                            [](const std::string& m) { return m == "image/jpeg" || m == "image/tiff"; });
            if (images)
                out.push_back(*e);
        }
    }
    // Names compare byte by byte, so capitals come before small letters.
    std::stable_sort(out.begin(), out.end(), [](const DesktopEntry& a, const DesktopEntry& b) { return a.name < b.name; });
    return out;
}

std::vector<std::string> exec_arguments(const std::string& exec, const std::string& file)
{
    // Split into arguments: blanks separate, double quotes group, and inside
    // quotes a backslash escapes " ` $ and backslash.
    std::vector<std::string> words;
    // Runs parallel to words, one flag for each, so both must be pushed together.
    std::vector<bool> quoted;
    std::string cur;
    bool inQuotes = false, any = false, wasQuoted = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (inQuotes) {
            if (c == '\\' && i + 1 < exec.size()) {
                cur += exec[++i];
            } else if (c == '"') {
                inQuotes = false;
            } else {
                cur += c;
            }
        } else if (c == '"') {
            inQuotes = true;
            // Marks that an argument has begun, so "" counts as an empty argument while a run of
            // blanks makes none.
            any = true;
            wasQuoted = true;
        } else if (c == ' ' || c == '\t') {
            if (any) {
                words.push_back(cur);
                quoted.push_back(wasQuoted);
            }
            cur.clear();
            any = wasQuoted = false;
        } else {
            cur += c;
            any = true;
        }
    }
    // A quote left open makes the whole line unusable rather than guessing where the argument
    // ends.
    if (inQuotes)
        return {};
    if (any) {
        words.push_back(cur);
        quoted.push_back(wasQuoted);
    }

    // Field codes. A code standing alone as an argument is replaced as a
    // whole (a list code may give no argument); inside a word only %% and
    // the file codes are expanded.
    std::vector<std::string> out;
    bool fileUsed = false;
    for (size_t w = 0; w < words.size(); ++w) {
        const std::string& word = words[w];
        // A quoted code takes the path below, which always pushes a word: a quoted "%i" leaves an
        // empty argument, a bare one leaves none.
        if (word.size() == 2 && word[0] == '%' && !quoted[w]) {
            const char code = word[1];
            if (code == 'f' || code == 'F' || code == 'u' || code == 'U') {
                // The file goes in once: "app %f %U" with /a.jpg gives app and /a.jpg.
                if (!fileUsed)
                    out.push_back(code == 'u' || code == 'U' ? file_url(file) : file);
                fileUsed = true;
                continue;
            }
            if (code == '%') {
                out.push_back("%");
                continue;
            }
            continue; // %i %c %k and the deprecated codes give nothing
        }
        std::string arg;
        for (size_t i = 0; i < word.size(); ++i) {
            // A percent sign at the end of a word has no code after it and stays as it is.
            if (word[i] != '%' || i + 1 >= word.size()) {
                arg += word[i];
                continue;
            }
            const char code = word[++i];
            if (code == '%')
                arg += '%';
            else if ((code == 'f' || code == 'F' || code == 'u' || code == 'U') && !fileUsed) {
                // Splitting is already done, so blanks in the file name cannot break the argument:
                // "--open=%f" with "/a b.jpg" stays one word.
                arg += code == 'u' || code == 'U' ? file_url(file) : file;
                fileUsed = true;
            }
        }
        out.push_back(arg);
    }
    // The first word is the program to start; without one there is nothing to run.
    if (out.empty() || out.front().empty())
        return {};
    // Reached by a command without a file code: "app --view" gives app, --view and the file.
    if (!fileUsed)
        out.push_back(file);
    return out;
}

} // namespace tv
