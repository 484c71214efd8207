// The Step 3 output size menu and save panel: the sizes offered for the
// image (or its applied crop), the save panel with its accessory (format,
// an application to open the saved photo with) and the answer the workflow
// reads after a Save. The rules (sizes, names, extensions, the remembered
// choices) are the Step 3 core's (save_options.h).
//
// Main thread; the widgets belong to the Finish window. What the panel
// needs from the disk (the applications' desktop entries, whether the
// folder exists, its file system's name limit) is read on the window's
// runner as soon as the window opens, and again after each run, never
// while the click that opens the panel waits: a panel opened before the
// answer shows at once and its application menu fills in when it comes.
#pragma once

#include "app/common/background_work.h"
#include "app/common/desktop_entries.h"
#include "screens/step3/core/step3_core.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

namespace Ui {
class Finish;
}

namespace tv {

// What the save panel reads from the disk before it opens.
struct SavePanelDisk {
    std::vector<DesktopEntry> applications; // image_applications of the folders
    std::string folder;                     // the folder it opens in, which exists
    size_t nameLimit = 0;                   // file_name_limit of that folder
};
// Reads it: the applications of `appFolders`; the folder remembered
// (`lastSaveDirectory`, "" for none: the Documents folder) or, where that
// is gone, its nearest existing parent.
using SavePanelDiskReader =
    std::function<SavePanelDisk(const std::vector<std::string>& appFolders, const std::string& lastSaveDirectory)>;
SavePanelDisk read_save_panel_disk(const std::vector<std::string>& appFolders, const std::string& lastSaveDirectory);

class FinishSavePanel {
public:
    FinishSavePanel(Ui::Finish& ui, QWidget& window);

    // The size menu for an image of width x height; reset: the first item,
    // else the item chosen before where it still exists.
    void populateSizes(int32_t width, int32_t height, bool reset);
    std::optional<SaveSizeInfo> sizeForSaving() const;

    // The path to write, with its extension, or nothing (cancelled, or the
    // user would not replace an existing file).
    std::optional<std::string> pathToSave(const std::string& proposedPath);
    std::optional<std::string> showSavePanelForPath(const std::string& proposedPath,
                                                    const std::vector<std::string>& saveFormats, int indexDefaultFormat,
                                                    int* indexSelectedFormat);
    // The "open with" check box enables the application menu.
    void setOpenSaved();
    // "Add application..." chosen: asks for a desktop entry and adds it.
    void setApp();

    // The desktop entry chosen to open the saved file, or "" for none.
    const std::string& openInAppPath() const { return openInAppPath_; }
    const std::vector<std::string>& appPaths() const { return appPaths_; }
    // Where the application list is looked for (the desktop's folders by
    // default; tests give their own). Read again when already read.
    void setApplicationFolders(std::vector<std::string> folders);

    // Reads what the panel needs from the disk on `runner` (kept, not
    // owned), ahead of the click; hands the folder to the platform's panel
    // to get ready (SavePanel::prepare) once read.
    void prepare(BackgroundRunner& runner);
    // What reads the disk (read_save_panel_disk; tests give a slow disk).
    void setDiskReader(SavePanelDiskReader reader) { reader_ = std::move(reader); }
    // The set whose image the panel saves, named in its title.
    void setSetName(std::string name) { setName_ = std::move(name); }

private:
    void adoptDisk(SavePanelDisk disk);
    // The application menu: the applications read, "Add application...",
    // the ones added since the panel opened. An added one chosen stays
    // chosen; otherwise the remembered one is chosen (else the first).
    void fillApplications();

    Ui::Finish& ui_;
    QWidget& window_;
    std::vector<std::string> appPaths_; // the menu's applications, in its order
    std::string openInAppPath_;
    std::vector<std::string> appFolders_;
    int addItemIndex_ = 0;                // the application menu's "Add application..."
    std::vector<std::pair<QString, std::string>> added_; // (title, path) added since the panel opened
    std::vector<SaveSizeItem> saveSizes_; // the size menu's items
    std::string setName_;

    BackgroundRunner* runner_ = nullptr;
    SavePanelDiskReader reader_ = read_save_panel_disk;
    std::optional<SavePanelDisk> disk_; // the last answer (kept while it is read again)
    std::string diskFor_;               // the remembered folder it was read for
    bool reading_ = false, readAgain_ = false;
    bool panelOpen_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0); // a done after this panel is gone does nothing
};

} // namespace tv
