// The Step 3 output size menu and save panel: the sizes offered for the
// image (or its applied crop), the save panel with its accessory (format,
// an application to open the saved photo with) and the answer the workflow
// reads after a Save. The rules (sizes, names, extensions, the remembered
// choices) are the Step 3 core's (save_options.h).
//
// Main thread; the widgets belong to the Finish window.
#pragma once

#include "screens/step3/core/step3_core.h"

#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace Ui {
class Finish;
}

namespace tv {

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
    // default; tests give their own).
    void setApplicationFolders(std::vector<std::string> folders) { appFolders_ = std::move(folders); }
    // The set whose image the panel saves, named in its title.
    void setSetName(std::string name) { setName_ = std::move(name); }

private:
    Ui::Finish& ui_;
    QWidget& window_;
    std::vector<std::string> appPaths_;
    std::string openInAppPath_;
    std::vector<std::string> appFolders_;
    int addItemIndex_ = 0;                // the application menu's "Add application..."
    std::vector<SaveSizeItem> saveSizes_; // the size menu's items
    std::string setName_;
};

} // namespace tv
