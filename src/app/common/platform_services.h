// The platform services the application's windows use, each behind a small
// interface with a Qt implementation and a recording double for tests:
// user defaults (QSettings), open panels, save panels, the workspace (web
// pages and files, files opened with a chosen application),
// alerts (the engine's AlertSink shown as a QMessageBox on the main thread),
// main-thread dispatch. The notification centre is the engine's
// (ImagingLibs/Zuzuzeve/engine_services.h); processor counts come from
// engine_processor_count().
#pragma once

#include "app/common/saving_with_metadata.h"
#include "app/common/user_defaults.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <QSettings>
#include <QString>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

namespace tv {

class QtUserDefaults : public UserDefaults {
public:
    // The application's own settings file; a path gives a file of its own
    // (tests).
    QtUserDefaults();
    explicit QtUserDefaults(const QString& iniPath);
    std::optional<std::string> stringForKey(const std::string& key) const override;
    std::optional<int> integerForKey(const std::string& key) const override;
    std::vector<double> numbersForKey(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;
    void setInteger(const std::string& key, int value) override;
    void setNumbers(const std::string& key, const std::vector<double>& value) override;
    void removeKey(const std::string& key) override;
    // Hands the changes made since the last call to a worker thread: the
    // settings file is written through a temporary file whose commit waits
    // for the disk (fdatasync), 0.1 to 1 s under load.
    void synchronize() override;
    void waitUntilWritten() override;
    // Writes what is still unwritten before it goes.
    ~QtUserDefaults() override;

private:
    struct Writer;
    QVariant value(const std::string& key) const;
    void change(const QString& key, std::optional<QVariant> value);

    // The values as the program last set them, read from the file once.
    std::map<QString, QVariant> values_;
    // Changes not yet handed to the writer, in order (no value: removed).
    std::vector<std::pair<QString, std::optional<QVariant>>> changes_;
    std::shared_ptr<Writer> writer_;
};

struct OpenPanelRequest {
    std::string title;
    std::string prompt;
    std::string startPath; // empty: the panel's own start
    std::vector<std::string> extensions;
    std::string fileTypeName = "Photos"; // the filter's name before its patterns
    bool multipleSelection = true;
};

class OpenPanel {
public:
    virtual ~OpenPanel() = default;
    // The chosen files, empty when cancelled.
    virtual std::vector<std::string> run(QWidget* parent, const OpenPanelRequest& request) = 0;
};

class QtOpenPanel : public OpenPanel {
public:
    std::vector<std::string> run(QWidget* parent, const OpenPanelRequest& request) override;
};

class RecordingOpenPanel : public OpenPanel {
public:
    std::vector<std::string> run(QWidget* parent, const OpenPanelRequest& request) override;
    std::vector<OpenPanelRequest> requests;
    std::vector<std::string> answer; // returned by every run
};

// A save panel: a file chooser for one new file with its file types as the
// chooser's type filter ("TIFF 16-bit (*.tif)") and the caller's own
// controls (its accessory) below it. The panel does not ask before replacing
// a file and adds no extension; the caller does both, with its own texts.
struct SaveFileType {
    std::string title;     // "TIFF 16-bit"
    std::string extension; // "tif", without the dot
};

struct SavePanelRequest {
    std::string title;        // the panel's title ("" for "Save")
    std::string directory;    // the folder shown first
    std::string proposedName; // file name without folder or extension
    std::vector<SaveFileType> fileTypes; // the type filter, in order (none: all files)
    int selectedFileType = 0;            // the type chosen first
    // What the caller read off the main thread before the panel opens, so
    // that the panel does not wait for the disk (save_panel_folder,
    // file_name_limit): `directory` is known to exist (else the panel looks
    // for its nearest existing folder itself), and the longest name its
    // file system takes, in bytes (0: the panel asks when it needs it).
    bool directoryExists = false;
    size_t nameLimit = 0;
};

// What the user confirmed: the path as typed (with whatever extension the
// user gave it) and the file type chosen in the filter.
struct SavePanelAnswer {
    SavePanelAnswer(std::string typedPath, std::optional<int> type = std::nullopt)
        : path(std::move(typedPath)), fileType(type)
    {
    }
    std::string path;
    std::optional<int> fileType; // an index of the request's fileTypes; none when it had none
    bool operator==(const SavePanelAnswer&) const = default;
};

// The filter text of a file type: "TIFF 16-bit (*.tif)".
std::string save_file_type_filter(const SaveFileType& type);

class SavePanel {
public:
    virtual ~SavePanel() = default;
    // Gets ready to open soon on `folder` (known to exist): what a run
    // would build and list then is built and listed now, so that the click
    // that opens it is answered at once. Main thread; optional.
    virtual void prepare(const std::string& folder) { (void)folder; }
    // Builds what the panel is made of, ahead of any prepare or run: the
    // application calls it once its first window shows. Main thread;
    // optional.
    virtual void build() {}
    // The answer, or nothing when cancelled. The accessory (may be null) is
    // shown below the chooser while the panel runs and handed back to its
    // parent, hidden, afterwards.
    virtual std::optional<SavePanelAnswer> run(QWidget* parent, const SavePanelRequest& request,
                                               QWidget* accessory) = 0;
};

// A dialog embedding a non-native QFileDialog (AcceptSave, no overwrite
// question, the file types as its name filters) with the accessory below
// it, both in one layout. Choosing another type puts its extension on a
// typed name that has one (QFileDialog's own rule); typing a name whose
// extension is another type's extension (in any case) chooses that type.
// The folder a save panel opens in: `folder`, or where it does not exist its
// nearest parent that does (the home folder when none does).
std::string save_panel_folder(const std::string& folder);

// The longest file name, in bytes, that the file system of `folder` takes
// (255 where it gives none). Reads the disk.
size_t file_name_limit(const std::string& folder);

// Why a file name (its bytes as the file system gets them) cannot be used
// where names take at most `limit` bytes (file_name_limit): longer than the
// file system allows. Nothing when it can.
std::optional<std::string> overlong_name_reason(const std::string& name, size_t limit);

// The panel is built once and kept for the life of the process: building
// it reads Qt's own dialog settings and the icon theme, and letting it go
// writes those settings back and waits for the disk (0.19 s measured on
// the main thread as the panel closed). What it shows for the files of a
// folder comes from their names alone: Qt's own icons and types would read
// the start of every file of unknown type on the main thread (50 reads of
// 10 ms each for one folder, measured under load). It opens again with
// the size and the column widths the user left it with, also in the next
// session (the defaults kWindowSizeSavePanel and kSavePanelColumnWidths),
// and its file list shows every column with its texts whole, at its
// smallest size too.
class QtSavePanel : public SavePanel {
public:
    QtSavePanel();
    ~QtSavePanel() override;
    void prepare(const std::string& folder) override;
    void build() override;
    std::optional<SavePanelAnswer> run(QWidget* parent, const SavePanelRequest& request, QWidget* accessory) override;

private:
    struct Panel;
    Panel& panel();
    std::unique_ptr<Panel> panel_;
};

// Keeps every folder prepared and every request; answers from `answers` in
// order (the last answer again once they run out; nothing when there is
// none). An answer without a file type keeps the request's selected one.
// `onRun` lets a test work the accessory as a user would, before the answer
// is given.
class RecordingSavePanel : public SavePanel {
public:
    void prepare(const std::string& folder) override { prepared.push_back(folder); }
    std::optional<SavePanelAnswer> run(QWidget* parent, const SavePanelRequest& request, QWidget* accessory) override;
    std::vector<std::string> prepared;
    std::vector<SavePanelRequest> requests;
    std::vector<std::optional<SavePanelAnswer>> answers;
    std::function<void(QWidget* accessory)> onRun;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    virtual bool openURL(const std::string& url) = 0;
    virtual bool openFile(const std::string& path) = 0;
    // Opens a file with an application: a desktop entry (".desktop"), whose
    // Exec line is started as a program with an argument list, or a program
    // given the file as its one argument. Never through a shell. true when
    // it was started.
    virtual bool openFileWithApplication(const std::string& path, const std::string& application) = 0;
};

class QtWorkspace : public Workspace {
public:
    bool openURL(const std::string& url) override;
    bool openFile(const std::string& path) override;
    bool openFileWithApplication(const std::string& path, const std::string& application) override;
};

class RecordingWorkspace : public Workspace {
public:
    bool openURL(const std::string& url) override;
    bool openFile(const std::string& path) override;
    bool openFileWithApplication(const std::string& path, const std::string& application) override;
    std::vector<std::string> urls;
    bool urlsOpen = true; // what openURL answers (false: no browser)
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> filesWithApplication; // (file, application)
};

// Shows alerts as modal message boxes on the main thread, waiting for them
// when raised from another thread. The alert's title is the box's main text,
// in bold, and its message the text below it: a title is often a whole
// question ("Do you want to ...?") that a title bar would cut. The window
// title is the application's name, and the set's name after it for an
// alert about a set (set_window_title). Enter answers the first button, Escape
// and the close box the last ("Cancel", "No"; "OK" when it is the only one).
class QtAlertSink : public AlertSink {
public:
    int showAlert(const Alert& alert) override;
};

// The services in use. The application installs the Qt ones once at start-
// up, before any window exists; tests install doubles. Never null after
// install_qt_platform().
struct Platform {
    UserDefaults* defaults = nullptr;
    OpenPanel* openPanel = nullptr;
    Workspace* workspace = nullptr;
    SavePanel* savePanel = nullptr;
};
Platform& platform();
// Installs the Qt services (kept for the life of the process) where none is
// installed yet, and the Qt alert sink.
void install_qt_platform();

// Runs fn on the main (GUI) thread and waits; directly when already there.
void run_on_main_thread(const std::function<void()>& fn);

// What a save reaches in the application: the installed defaults, the
// workspace for "open with", exiftool on PATH, and the Software text of the
// application's name and version.
SavingServices saving_services();

// The sender of files opened from the desktop (the command line).
const void* desktop_open_sender();

// The notification that every Step 1 window observes: files opened from the
// desktop or dropped on a Step 1 tab view. (A control talks to its own window
// through Qt signals instead.)
inline constexpr const char* kDraggedFilesToIcon = "draggedFilesToIcon";
inline constexpr const char* kDraggedFiles = "draggedFiles";

// Addresses of the maker's pages.
inline constexpr const char* kDownloadPage = "https://tonalvista.org/download";
inline constexpr const char* kOrderPage = "https://tonalvista.org/order";
inline constexpr const char* kSupportPage = "https://tonalvista.org/support";
inline constexpr const char* kVideoTutorialPage = "https://tonalvista.org/videos";
inline constexpr const char* kMakerDomain = "tonalvista.org";

// Opens a web page in the desktop's browser. When none can be started (no
// browser installed, or none the desktop knows), says so in an alert that
// gives the address to copy; false then.
bool open_web_page(const std::string& url);

} // namespace tv
