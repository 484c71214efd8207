/*
 * Connects each button of the offer window to a web page and lets Escape close the window.
 */
#include "app/shell/upgrade_offer_controller.h"

#include "app/common/platform_services.h"
#include "app/common/window_keys.h"
#include "ui_UpgradeOffer.h"

namespace tv {

// Qt::Window keeps it a separate top-level window even when it has a parent.
UpgradeOfferController::UpgradeOfferController(QWidget* parent)
    : QWidget(parent, Qt::Window), ui_(std::make_unique<Ui::UpgradeOffer>())
{
    ui_->setupUi(this);
    connect(ui_->btnTry, &QPushButton::clicked, this, &UpgradeOfferController::clickTry);
    connect(ui_->btnUpgrade, &QPushButton::clicked, this, &UpgradeOfferController::clickUpgrade);
    close_on_escape(this);
}

// Ui::UpgradeOffer is complete only here, as its deleter requires.
UpgradeOfferController::~UpgradeOfferController() = default;

void UpgradeOfferController::clickTry() { open_web_page(kDownloadPage); }

void UpgradeOfferController::clickUpgrade() { open_web_page(kOrderPage); }

} // namespace tv
