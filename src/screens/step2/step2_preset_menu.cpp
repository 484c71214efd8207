// The preset menu of Step2Presets: its items, the user presets it applies,
// and Save Preset and Load Preset.
#include "screens/step2/step2_presets.h"

#include "app/common/platform_services.h"
#include "screens/step2/adjustment_window.h"
#include "screens/step2/image_adjustment_controller.h"
#include "ui_ImageAdjustment.h"

#include <filesystem>

namespace tv {

// --- the menu --------------------------------------------------------------------------

void Step2Presets::buildPresetList()
{
    // The first call builds the model and connects the combo box. Later calls only rebuild the
    // model, because a second connection would run setPresetFromMenu twice for one choice.
    if (!menu_) {
        menu_ = std::make_unique<PresetMenuModel>(presetFolder(), c_.imageCount());
        connect(c_.ui().cmbPreset, qOverload<int>(&QComboBox::activated), this, &Step2Presets::setPresetFromMenu);
    } else {
        menu_->rebuild();
    }
    fillMenu();
}

void Step2Presets::fillMenu()
{
    QComboBox* menu = c_.ui().cmbPreset;
    const QSignalBlocker block(menu);
    menu->clear();
    for (const PresetMenuItem& item : menu_->items()) {
        // A separator takes a row of its own, so row n of the combo box stays item n of the model;
        // setPresetFromMenu relies on that.
        if (item.kind == PresetMenuItem::Kind::Separator)
            menu->insertSeparator(menu->count());
        else
            menu->addItem(QString::fromStdString(item.title), QString::fromStdString(item.path));
    }
    menu->setCurrentIndex(0);
}

void Step2Presets::setPresetFromMenu(int index)
{
    if (!menu_ || index < 0 || index >= static_cast<int>(menu_->items().size()))
        return;
    const PresetMenuItem item = menu_->items()[static_cast<size_t>(index)];
    switch (item.kind) {
    case PresetMenuItem::Kind::None:
    case PresetMenuItem::Kind::Separator: return;
    case PresetMenuItem::Kind::Load: setLoadSettings(); return;
    case PresetMenuItem::Kind::Save: setSaveSettings(); return;
    case PresetMenuItem::Kind::UserPreset: break;
    }
    // The item's own file, wherever it was loaded from.
    int method = 0;
    MethodParams params{};
    // Only a result of 1 means that method and params were read and may be applied.
    if (read_user_preset(item.path, c_.imageCount(), &method, &params) == 1) {
        c_.setPresetType(2);
        applyUserPreset(method, params);
    }
    // applyUserPreset ends in deselectPreset, which puts the menu back on row 0, so the chosen row
    // has to be selected again afterwards.
    const QSignalBlocker block(c_.ui().cmbPreset);
    c_.ui().cmbPreset->setCurrentIndex(index);
}

// Makes the method current and stores its settings before its tab is selected, with the
// tab-switching flag raised around that change. deselectPreset comes last: it clears the factory
// preset marks and sets the deselected flag that was cleared at the start.
void Step2Presets::applyUserPreset(int method, const MethodParams& params)
{
    c_.setCurMethod(method);
    c_.setPresetsDeselected(false);
    c_.updateSettingValuesDicoMethod(method, params);
    c_.handleBulkSettingsUpdateForMethod(method);
    c_.setTabSwitching(true);
    c_.selectSettingsTab(method);
    c_.setTabSwitching(false);
    c_.adjustMethodName();
    deselectPreset();
}

void Step2Presets::setSaveSettings()
{
    const std::string folder = presetFolder();
    std::error_code ec;
    // The error_code overload reports a failure without throwing, so the panel opens either way.
    std::filesystem::create_directories(folder, ec);
    const std::string chosen = savePanel()(static_cast<QWidget*>(c_.window()), folder, kProposedPresetName);
    // An empty path means the panel was cancelled.
    if (!chosen.empty()) {
        const PresetSaveTarget target = preset_save_target(chosen, folder);
        if (target.reserved) {
            show_alert({"Error", reserved_name_message(std::filesystem::path(target.path).filename().string()), {"OK"}});
        } else if (const std::optional<MethodParams> params = c_.getParamData()) {
            const int written = save_user_preset(target, c_.curMethod(), *params);
            if (written != 1)
                qWarning("Preset not saved to %s: %d", target.path.c_str(), written); // not reported, logged
            else if (target.inPresetFolder)
                buildPresetList();
        }
    }
    // Reached after a save, a refusal or a cancel alike, so the menu leaves the row that was
    // picked to get here.
    refreshPresetSelections();
}

void Step2Presets::setLoadSettings()
{
    OpenPanelRequest request;
    request.title = "Load Tone Mapping Settings from XMP file";
    request.prompt = "Load";
    request.extensions = {"xmp", "XMP"};
    request.multipleSelection = false;
    const std::vector<std::string> chosen =
        platform().openPanel->run(static_cast<QWidget*>(c_.window()), request);
    if (chosen.empty()) {
        refreshPresetSelections();
        return;
    }
    int method = 0;
    MethodParams params{};
    // A failed read shows its message and puts the menu row back; the current method and settings
    // stay untouched.
    if (const int read = read_user_preset(chosen.front(), c_.imageCount(), &method, &params); read != 1) {
        show_alert({"Error", preset_read_error_message(read), {"OK"}});
        refreshPresetSelections();
        return;
    }
    // Applied before the new row is added and selected, since this call resets the menu to row 0.
    applyUserPreset(method, params);
    const int index = menu_->addLoaded(chosen.front());
    QComboBox* menu = c_.ui().cmbPreset;
    // The new row is appended and selected with signals blocked, so listeners do not take it for
    // another choice.
    const QSignalBlocker block(menu);
    menu->addItem(QString::fromStdString(menu_->items()[static_cast<size_t>(index)].title),
                  QString::fromStdString(chosen.front()));
    menu->setCurrentIndex(menu->count() - 1);
}

} // namespace tv
