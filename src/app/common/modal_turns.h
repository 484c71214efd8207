// One set at a time shows a modal window.
//
// Steps 2 and 3, and what a set opens from them (the merge options, the
// noise question, the save panel, its alerts), are modal for the whole
// application. Qt keeps one stack of such windows and gives the keyboard to
// the one shown last: it blocks every window shown before it, the modal
// ones included, and nested dialog loops (the save panel, an alert) stay
// under it until it ends. A set whose Step 3 became ready while the user
// worked in another set's Step 2 or Step 3 would open over that window, at
// the same place and with the same title, take the keys (Ctrl+S saved the
// wrong set under the name typed for the other) and leave the other
// window's open panel unreachable. There is no "modal, but below": a modal
// window shown behind still blocks the one in front.
//
// So a set asks for the turn before it shows such a window, holds it while
// any of them shows, and lets it go when none does. A request made while
// another set holds the turn waits, in the order asked; when the holder
// lets go, the first waiting set is handed the turn and its window opens.
// The set that waits says so in its progress window.
//
// The class is plain C++; main thread only. The hand-over runs the waiting
// set's show through `defer` (the application posts it to the event loop),
// so that the set letting go finishes what it is doing (bringing its Step 1
// window to the front) before the next set's window opens over it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

namespace tv {

class ModalTurns {
public:
    // A set: its workflow's address.
    using Owner = const void*;
    using Defer = std::function<void(std::function<void()>)>;

    // defer: how a handed-over show is run (null: at once).
    explicit ModalTurns(Defer defer = {});

    // Runs show now when no other set holds the turn, and the owner holds it
    // from then on (true). Otherwise show waits for the turn (false); an
    // owner that waits already waits in its place with the new show.
    bool request(Owner owner, std::function<void()> show);
    // The owner shows no modal window any more: the first waiting set is
    // handed the turn. Nothing when the owner does not hold it, or when a
    // show handed over to it has not run yet.
    void release(Owner owner);
    // The owner's set ended: what it waits for is dropped, and the turn it
    // holds (or was handed and has not used yet) is let go.
    void drop(Owner owner);

    Owner holder() const { return holder_; }
    bool holds(Owner owner) const { return owner != nullptr && holder_ == owner; }
    bool waiting(Owner owner) const;

private:
    void handOver();

    Defer defer_;
    Owner holder_ = nullptr;
    std::deque<std::pair<Owner, std::function<void()>>> waiting_;
    // The show handed over and not run yet, and which hand-over it is: a
    // deferred run of an older one does nothing.
    std::function<void()> handedOver_;
    uint64_t handOvers_ = 0;
};

// The application's turns: a hand-over runs from the event loop.
ModalTurns& modal_turns();

} // namespace tv
