/*
 * Carries events, alerts and translated texts between the engine and whoever listens. A posted
 * notification is matched against the registered observers under a lock, then handed to them on
 * the posting thread with the lock released. A per-thread sender, set by nested scopes, is stamped
 * on notifications that carry no scope of their own, so observers can filter by whom the work is
 * done for. Alerts go to one replaceable process-wide sink, or to stderr without one. Texts pass
 * through a replaceable translator and fall back to their English key.
 */
#include "ImagingLibs/Zuzuzeve/engine_services.h"

#include <atomic>
#include <cstdio>
#include <utility>

namespace tv {

// ---------------------------------------------------------------------------
// Notifications

const std::string* Notification::text(const std::string& key) const
{
    const auto it = userInfo.find(key);
    // Null covers both a missing key and a value of another type, since get_if does not convert.
    // The pointer refers into userInfo, so it is good only while that entry lives.
    return it == userInfo.end() ? nullptr : std::get_if<std::string>(&it->second);
}

const double* Notification::number(const std::string& key) const
{
    const auto it = userInfo.find(key);
    return it == userInfo.end() ? nullptr : std::get_if<double>(&it->second);
}

struct NotificationCenter::Entry {
    Token token;
    std::string name;
    const void* object;
    NotificationObserverFn fn;
    // Cleared by removeObserver; checked just before each call so a removal
    // made during a post (by an earlier observer) takes effect at once.
    std::atomic<bool> active{true};
};

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, const void* object,
                                                          NotificationObserverFn fn)
{
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->object = object;
    entry->fn = std::move(fn);
    std::lock_guard<std::mutex> lock(mutex_);
    entry->token = next_++;
    entries_.push_back(std::move(entry));
    // Read back from the list because entry was moved from; the lock is still held, so back() is
    // the entry just added.
    return entries_.back()->token;
}

void NotificationCenter::removeObserver(Token token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->token == token) {
            (*it)->active = false;
            // Drops only the list's reference: a deliver() under way may still hold the entry in
            // its targets, which is why active is cleared first. An unknown token changes nothing.
            entries_.erase(it);
            return;
        }
    }
}

namespace {

// One per thread: a thread started without a scope works for nobody in
// particular, whatever the pooled thread did before.
thread_local const void* t_sender = nullptr;

} // namespace

SenderScope::SenderScope(const void* sender) : previous_(t_sender)
{
    t_sender = sender;
}

SenderScope::~SenderScope()
{
    // Putting back the earlier sender makes scopes nest: with B opened inside A, the thread
    // returns to A when B ends. A scope must therefore end on the thread that opened it.
    t_sender = previous_;
}

const void* current_sender()
{
    return t_sender;
}

void NotificationCenter::post(const Notification& notification) const
{
    const void* sender = current_sender();
    // A scope set by the poster wins over the thread's sender. The notification is copied only
    // when a scope has to be filled in.
    if (notification.scope != nullptr || sender == nullptr) {
        deliver(notification);
        return;
    }
    Notification inScope = notification;
    inScope.scope = sender;
    deliver(inScope);
}

void NotificationCenter::deliver(const Notification& notification) const
{
    // Observers run outside the lock: they may post, add or remove observers,
    // or wait for the main thread, without deadlocking the centre.
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& e : entries_) {
            // An empty name or null object in the entry acts as a wildcard. An observer of A also
            // hears a notification whose object is B when its scope is A.
            if ((e->name.empty() || e->name == notification.name) &&
                (e->object == nullptr || e->object == notification.object || e->object == notification.scope))
                targets.push_back(e);
        }
    }
    for (const auto& e : targets) {
        if (e->active)
            e->fn(notification);
    }
}

void NotificationCenter::post(const std::string& name, const void* object, NotificationUserInfo userInfo) const
{
    Notification n;
    n.name = name;
    n.object = object;
    n.scope = current_sender();
    n.userInfo = std::move(userInfo);
    deliver(n);
}

ScopedNotificationObserver::ScopedNotificationObserver(const std::string& name, const void* object,
                                                       NotificationObserverFn fn, NotificationCenter& center)
    : center_(center), token_(center.addObserver(name, object, std::move(fn)))
{
}

ScopedNotificationObserver::~ScopedNotificationObserver()
{
    // The centre is held by reference, so it must outlive this observer.
    center_.removeObserver(token_);
}

NotificationRecorder::NotificationRecorder(const std::string& name, NotificationCenter& center)
    : observer_(name, nullptr,
                [this](const Notification& n) {
                    // Posts may arrive from several threads, each running this on its own.
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.push_back(n);
                },
                center)
{
}

std::vector<Notification> NotificationRecorder::notifications() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void NotificationRecorder::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

// ---------------------------------------------------------------------------
// Alerts

namespace {

std::atomic<AlertSink*> g_alertSink{nullptr};

std::mutex& localizer_mutex()
{
    // Built on first use, so a localizer can be set even while other static objects are being
    // initialised.
    static std::mutex m;
    return m;
}

LocalizerFn& localizer_slot()
{
    static LocalizerFn fn;
    return fn;
}

} // namespace

AlertSink* set_alert_sink(AlertSink* sink)
{
    return g_alertSink.exchange(sink);
}

int show_alert(const Alert& alert)
{
    // Loaded once, so the null test and the call see the same sink even if another thread swaps it
    // meanwhile.
    AlertSink* sink = g_alertSink.load();
    if (sink != nullptr)
        return sink->showAlert(alert);
    // Headless runs (command-line tools, tests without a sink) still see why
    // a result is missing.
    std::fprintf(stderr, "%s: %s\n", alert.title.c_str(), alert.message.c_str());
    return 0;
}

RecordingAlertSink::RecordingAlertSink() : previous_(set_alert_sink(this)) {}

RecordingAlertSink::~RecordingAlertSink()
{
    // Nested recorders must be destroyed in reverse order of creation, or a sink that is already
    // gone would be reinstalled.
    set_alert_sink(previous_);
}

int RecordingAlertSink::showAlert(const Alert& alert)
{
    std::lock_guard<std::mutex> lock(mutex_);
    alerts_.push_back(alert);
    return 0;
}

std::vector<Alert> RecordingAlertSink::alerts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return alerts_;
}

// ---------------------------------------------------------------------------
// Localised texts

LocalizerFn set_localizer(LocalizerFn fn)
{
    std::lock_guard<std::mutex> lock(localizer_mutex());
    LocalizerFn previous = std::move(localizer_slot());
    // The moved-from slot has an unspecified value until this assignment. Passing an empty
    // function turns translation off.
    localizer_slot() = std::move(fn);
    return previous;
}

std::string localized_string(std::string_view englishKey)
{
    LocalizerFn fn;
    {
        // Copied out so a slow translator never holds the lock.
        std::lock_guard<std::mutex> lock(localizer_mutex());
        fn = localizer_slot();
    }
    if (fn) {
        std::string text = fn(englishKey);
        // An empty translation counts as none, so the caller gets the English key.
        if (!text.empty())
            return text;
    }
    return std::string(englishKey);
}

} // namespace tv
