/*
 * Reads folders and desktop entries ahead of a save dialog, runs the dialog, and turns its answer
 * into a path to write and, where asked, an application to open the result with. prepare() has the
 * runner read, and its callback stores the answer through adoptDisk(). showSavePanelForPath() uses
 * that answer only while diskFor_ matches the remembered folder. The menu, appPaths_ and
 * addItemIndex_ describe one list, so code that changes one must keep the others in step.
 */
#include "screens/step3/finish_save_panel.h"

#include "app/common/custom_controls.h"
#include "app/common/desktop_entries.h"
#include "app/common/platform_services.h"
#include "app/common/saving_with_metadata.h"
#include "app/common/window_behaviour.h"
#include "ui_Finish.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

namespace tv {

namespace {

constexpr const char* kAddApplication = "Add application...";

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString loc(const char* key) { return QString::fromStdString(localized_string(key)); }

} // namespace

SavePanelDisk read_save_panel_disk(const std::vector<std::string>& appFolders, const std::string& lastSaveDirectory)
{
    SavePanelDisk disk;
    disk.applications = image_applications(appFolders);
    const std::string wanted =
        lastSaveDirectory.empty()
            ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString()
            : lastSaveDirectory;
    disk.folder = save_panel_folder(wanted);
    // The limit is asked of the folder found, since that may be a parent of the wanted one on
    // another file system.
    disk.nameLimit = file_name_limit(disk.folder);
    return disk;
}

FinishSavePanel::FinishSavePanel(Ui::Finish& ui, QWidget& window)
    : ui_(ui), window_(window), appFolders_(desktop_application_folders())
{}

void FinishSavePanel::setApplicationFolders(std::vector<std::string> folders)
{
    appFolders_ = std::move(folders);
    if (runner_)
        prepare(*runner_);
}

void FinishSavePanel::prepare(BackgroundRunner& runner)
{
    runner_ = &runner;
    // One read runs at a time: three calls during a read set one flag and lead to one further
    // read.
    if (reading_) {
        readAgain_ = true; // read again once this answer is in
        return;
    }
    reading_ = true;
    const std::string last = platform().defaults->stringForKey(kLastSaveDirectory).value_or("");
    auto disk = std::make_shared<SavePanelDisk>();
    // The work holds copies and never uses this; the callback does, so it first checks that alive_
    // still exists.
    std::weak_ptr<int> alive = alive_;
    runner.run([reader = reader_, folders = appFolders_, last, disk] { *disk = reader(folders, last); },
               [this, alive, disk, last] {
                   if (alive.expired())
                       return;
                   // Cleared before prepare() is called again below; otherwise that call would
                   // only set readAgain_ and start nothing.
                   reading_ = false;
                   diskFor_ = last;
                   adoptDisk(std::move(*disk));
                   if (readAgain_) {
                       readAgain_ = false;
                       prepare(*runner_);
                   }
               });
}

void FinishSavePanel::adoptDisk(SavePanelDisk disk)
{
    disk_ = std::move(disk);
    if (panelOpen_) {
        fillApplications(); // the open panel's menu fills in
        return;
    }
    platform().savePanel->prepare(disk_->folder);
}

void FinishSavePanel::fillApplications()
{
    // The choice must be worked out before clear() resets the index. With three listed
    // applications, "Add application..." is item 3, and item 5 is added entry 1. If the refill
    // lists five, that entry is selected again at 5 + 1 + 1 = 7.
    auto* combo = ui_.cmbApp;
    // An added application chosen: its place among the added ones, else -1.
    const int chosenAdded = combo->currentIndex() > addItemIndex_ ? combo->currentIndex() - addItemIndex_ - 1 : -1;
    combo->clear();
    appPaths_.clear();
    const std::string remembered = platform().defaults->stringForKey(kAppForOpeningSavedImage).value_or("");
    // With no applications listed, item 0 is "Add application..." itself, which
    // showSavePanelForPath() takes as no application.
    int selected = 0;
    if (disk_)
        for (const auto& e : disk_->applications) {
            // appPaths_ has as many entries as the menu has items here, so its size is the index
            // of the item about to be added.
            if (e.fileName == remembered)
                selected = static_cast<int>(appPaths_.size());
            appPaths_.push_back(e.path);
            combo->addItem(qs(e.name));
        }
    addItemIndex_ = combo->count();
    combo->addItem(loc(kAddApplication));
    for (const auto& [title, path] : added_) {
        combo->addItem(title);
        appPaths_.push_back(path);
    }
    if (chosenAdded >= 0 && chosenAdded < static_cast<int>(added_.size()))
        selected = addItemIndex_ + 1 + chosenAdded;
    combo->setCurrentIndex(selected);
}

void FinishSavePanel::populateSizes(int32_t width, int32_t height, bool reset)
{
    auto* combo = ui_.cmbSaveSize;
    const int previous = combo->currentIndex();
    combo->clear();
    saveSizes_ = populateSaveSizeMenu(width, height);
    for (const auto& item : saveSizes_)
        combo->addItem(qs(saveSizeTitle(localized_string(item.label), item.width, item.height)));
    // The choice is kept by position, not by size: item 2 stays chosen in a menu of four, but a
    // menu of two goes back to item 0.
    if (!reset && previous >= 0 && previous < combo->count())
        combo->setCurrentIndex(previous);
    else
        combo->setCurrentIndex(0);
}

std::optional<SaveSizeInfo> FinishSavePanel::sizeForSaving() const
{
    // The tv:: is needed: inside the class the plain name finds this member, not the free
    // function.
    return tv::sizeForSaving(saveSizes_, ui_.cmbSaveSize->currentIndex());
}

std::optional<std::string> FinishSavePanel::pathToSave(const std::string& proposedPath)
{
    const std::vector<std::string> formats(kSaveFormatTitles.begin(), kSaveFormatTitles.end());
    const int defaultIndex = defaultSaveFormatIndex(platform().defaults->integerForKey(kLastSaveFormat));
    int chosen = defaultIndex;
    const auto typed = showSavePanelForPath(proposedPath, formats, defaultIndex, &chosen);
    if (!typed)
        return std::nullopt;
    // The extension comes before the existence test, so the question is about the file that will
    // be written and not the name typed.
    const std::string path = savePathWithExtension(*typed, chosen);
    const QFileInfo file(qs(path));
    if (file.exists() && !file.isDir()) {
        Alert a;
        a.title = replaceFileTitle(path);
        a.message = replaceFileMessage(path);
        a.buttons = {localized_string("Replace"), localized_string("Cancel")};
        if (show_alert(a) != 0)
            return std::nullopt;
    }
    return path;
}

std::optional<std::string> FinishSavePanel::showSavePanelForPath(const std::string& proposedPath,
                                                                 const std::vector<std::string>& saveFormats,
                                                                 int indexDefaultFormat, int* indexSelectedFormat)
{
    Ui::Finish& u = ui_;
    const UserDefaults& d = *platform().defaults;
    const std::string last = d.stringForKey(kLastSaveDirectory).value_or("");
    // Never read ahead (no runner): read now.
    if (!runner_ && (!disk_ || diskFor_ != last)) {
        disk_ = reader_(appFolders_, last);
        diskFor_ = last;
    }
    // Emptied first, so that an added application chosen in an earlier opening fails the range
    // check in fillApplications() and cannot be selected again.
    added_.clear();
    fillApplications();
    if (d.stringForKey(kCheckOpenSavedImage) == std::optional<std::string>("YES")) {
        u.chkOpenSaved->setChecked(true);
        u.cmbApp->setEnabled(true);
    }

    SavePanelRequest request;
    request.title = set_window_title(loc("Save"), setName_).toStdString();
    if (disk_ && diskFor_ == last) {
        request.directory = disk_->folder;
        request.directoryExists = true;
        request.nameLimit = disk_->nameLimit;
    } else {
        // Opened before the disk answered (seconds after the window
        // opened, on a very busy disk), or the remembered folder changed
        // since: the panel finds the folder itself.
        request.directory =
            last.empty() ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString() : last;
    }
    request.proposedName = saveNameWithoutFolderOrExtension(proposedPath);
    // The formats are the panel's file types.
    for (const auto& f : saveFormats) {
        std::string extension = extensionForFormatTitle(f);
        if (!extension.empty())
            extension.erase(0, 1); // the dot
        request.fileTypes.push_back({f, extension});
    }
    request.selectedFileType = indexDefaultFormat;
    panelOpen_ = true;
    const auto answer = platform().savePanel->run(&window_, request, u.accessorySaveView);
    // Cleared before prepare() below, so the new answer goes to the platform panel and cannot
    // rebuild the menu whose choice is still to be read.
    panelOpen_ = false;
    // Read again for a next opening (a save that fails offers the panel
    // again; a folder or an application may have come or gone).
    if (runner_)
        prepare(*runner_);
    if (!answer)
        return std::nullopt;
    // A missing file type counts as the default, and with three formats an answer of 7 becomes 2.
    // saveFormats must not be empty here: std::clamp needs a lower bound no greater than the
    // upper.
    if (indexSelectedFormat) {
        const int filtered =
            std::clamp(answer->fileType.value_or(indexDefaultFormat), 0, static_cast<int>(saveFormats.size()) - 1);
        *indexSelectedFormat = saveFormatForTypedPath(answer->path, filtered);
    }
    openInAppPath_.clear();
    // Items: the listed entries, "Add application...", the added ones.
    const int item = u.cmbApp->currentIndex();
    // appPaths_ has no entry for "Add application...". With three listed applications, item 4 is
    // path 3; item 3 would give path 2, another application, hence the separate test for it below.
    const int app = item < addItemIndex_ ? item : item - 1;
    if (u.chkOpenSaved->isChecked() && item != addItemIndex_ && app >= 0 && app < static_cast<int>(appPaths_.size()))
        openInAppPath_ = appPaths_[static_cast<size_t>(app)];
    return answer->path;
}

void FinishSavePanel::setOpenSaved() { ui_.cmbApp->setEnabled(ui_.chkOpenSaved->isChecked()); }

void FinishSavePanel::setApp()
{
    auto* combo = ui_.cmbApp;
    if (combo->currentText() != loc(kAddApplication))
        return;
    OpenPanelRequest request;
    request.title = localized_string("Add imaging application");
    request.prompt = localized_string("Add");
    for (const auto& f : appFolders_)
        if (QFileInfo(qs(f)).isDir()) {
            request.startPath = f;
            break;
        }
    request.extensions = {"desktop"};
    request.fileTypeName = localized_string("Applications");
    request.multipleSelection = false;
    const auto files = platform().openPanel->run(&window_, request);
    // Cancelling leaves "Add application..." current, which a later Save takes as no application.
    if (files.empty())
        return;
    const auto entry = read_desktop_entry(files.front());
    const QString title =
        entry && !entry->name.empty() ? qs(entry->name) : QFileInfo(qs(files.front())).completeBaseName();
    combo->addItem(title);
    combo->setCurrentIndex(combo->count() - 1);
    // Path and menu item both go last, which keeps the offset of one; added_ lets
    // fillApplications() put the entry back after a refill.
    appPaths_.push_back(files.front());
    added_.emplace_back(title, files.front());
}

} // namespace tv
