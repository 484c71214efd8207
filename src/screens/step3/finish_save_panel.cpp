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

FinishSavePanel::FinishSavePanel(Ui::Finish& ui, QWidget& window)
    : ui_(ui), window_(window), appFolders_(desktop_application_folders())
{}

void FinishSavePanel::populateSizes(int32_t width, int32_t height, bool reset)
{
    auto* combo = ui_.cmbSaveSize;
    const int previous = combo->currentIndex();
    combo->clear();
    saveSizes_ = populateSaveSizeMenu(width, height);
    for (const auto& item : saveSizes_)
        combo->addItem(qs(saveSizeTitle(localized_string(item.label), item.width, item.height)));
    if (!reset && previous >= 0 && previous < combo->count())
        combo->setCurrentIndex(previous);
    else
        combo->setCurrentIndex(0);
}

std::optional<SaveSizeInfo> FinishSavePanel::sizeForSaving() const
{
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
    appPaths_.clear();
    u.cmbApp->clear();
    const std::string remembered = d.stringForKey(kAppForOpeningSavedImage).value_or("");
    int selected = 0;
    for (const auto& e : image_applications(appFolders_)) {
        if (e.fileName == remembered)
            selected = static_cast<int>(appPaths_.size());
        appPaths_.push_back(e.path);
        u.cmbApp->addItem(qs(e.name));
    }
    addItemIndex_ = u.cmbApp->count();
    u.cmbApp->addItem(loc(kAddApplication));
    u.cmbApp->setCurrentIndex(selected);
    if (d.stringForKey(kCheckOpenSavedImage) == std::optional<std::string>("YES")) {
        u.chkOpenSaved->setChecked(true);
        u.cmbApp->setEnabled(true);
    }

    SavePanelRequest request;
    request.title = set_window_title(loc("Save"), setName_).toStdString();
    request.directory =
        d.stringForKey(kLastSaveDirectory)
            .value_or(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString());
    request.proposedName = saveNameWithoutFolderOrExtension(proposedPath);
    // The formats are the panel's file types.
    for (const auto& f : saveFormats) {
        std::string extension = extensionForFormatTitle(f);
        if (!extension.empty())
            extension.erase(0, 1); // the dot
        request.fileTypes.push_back({f, extension});
    }
    request.selectedFileType = indexDefaultFormat;
    const auto answer = platform().savePanel->run(&window_, request, u.accessorySaveView);
    if (!answer)
        return std::nullopt;
    if (indexSelectedFormat) {
        const int filtered =
            std::clamp(answer->fileType.value_or(indexDefaultFormat), 0, static_cast<int>(saveFormats.size()) - 1);
        *indexSelectedFormat = saveFormatForTypedPath(answer->path, filtered);
    }
    openInAppPath_.clear();
    // Items: the listed entries, "Add application...", the added ones.
    const int item = u.cmbApp->currentIndex();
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
    if (files.empty())
        return;
    const auto entry = read_desktop_entry(files.front());
    const QString title =
        entry && !entry->name.empty() ? qs(entry->name) : QFileInfo(qs(files.front())).completeBaseName();
    combo->addItem(title);
    combo->setCurrentIndex(combo->count() - 1);
    appPaths_.push_back(files.front());
}

} // namespace tv
