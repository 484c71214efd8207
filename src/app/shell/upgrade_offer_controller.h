// The upgrade offer window ("UpgradeOffer"): two buttons that open the
// maker's download and order pages; it stays open until the user closes it.
#pragma once

#include <QWidget>

#include <memory>

namespace Ui {
class UpgradeOffer;
}

namespace tv {

class UpgradeOfferController : public QWidget {
    Q_OBJECT
public:
    explicit UpgradeOfferController(QWidget* parent = nullptr);
    ~UpgradeOfferController() override;
    Ui::UpgradeOffer& ui() { return *ui_; }

public slots:
    void clickTry();
    void clickUpgrade();

private:
    std::unique_ptr<Ui::UpgradeOffer> ui_;
};

} // namespace tv
