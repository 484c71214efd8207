#include "app/common/modal_turns.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

namespace tv {

ModalTurns::ModalTurns(Defer defer) : defer_(std::move(defer)) {}

bool ModalTurns::request(Owner owner, std::function<void()> show)
{
    if (holder_ == nullptr || holder_ == owner) {
        holder_ = owner;
        show();
        return true;
    }
    const auto it = std::find_if(waiting_.begin(), waiting_.end(), [owner](const auto& w) { return w.first == owner; });
    if (it != waiting_.end())
        it->second = std::move(show);
    else
        waiting_.emplace_back(owner, std::move(show));
    return false;
}

void ModalTurns::release(Owner owner)
{
    // A show handed over and not run yet keeps the turn for itself.
    if (!holds(owner) || handedOver_)
        return;
    holder_ = nullptr;
    handOver();
}

void ModalTurns::drop(Owner owner)
{
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), [owner](const auto& w) { return w.first == owner; }),
                   waiting_.end());
    if (!holds(owner))
        return;
    holder_ = nullptr;
    handedOver_ = nullptr;
    handOver();
}

bool ModalTurns::waiting(Owner owner) const
{
    return std::any_of(waiting_.begin(), waiting_.end(), [owner](const auto& w) { return w.first == owner; });
}

void ModalTurns::handOver()
{
    if (holder_ != nullptr || waiting_.empty())
        return;
    auto [owner, show] = std::move(waiting_.front());
    waiting_.pop_front();
    holder_ = owner;
    if (!defer_) {
        show();
        return;
    }
    handedOver_ = std::move(show);
    const uint64_t handOver = ++handOvers_;
    defer_([this, handOver] {
        if (handOver != handOvers_ || !handedOver_)
            return; // dropped, released or replaced meanwhile
        std::function<void()> run = std::move(handedOver_);
        handedOver_ = nullptr;
        run();
    });
}

ModalTurns& modal_turns()
{
    static ModalTurns turns([](std::function<void()> show) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(show), Qt::QueuedConnection);
    });
    return turns;
}

} // namespace tv
