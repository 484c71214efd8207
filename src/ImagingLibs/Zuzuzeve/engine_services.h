// The platform services the engine's front objects (the merge object, the
// tone-mapping and fusion fronts) use, kept free of any interface library so
// the engine runs headless:
//  - a notification centre: named notifications with a sender and a small
//    user-information dictionary, delivered synchronously on the posting
//    thread (a worker thread's post runs the observers on that worker; an
//    observer that touches the interface moves its work to the main thread
//    itself);
//  - sender scopes: the job a thread works for, carried by every
//    notification posted meanwhile, so that an observer can follow one job's
//    posts among several jobs' that run at once;
//  - an alert sink: where the engine's error and information alerts go; the
//    application installs one that shows them on its main thread, tests
//    install a recording one; without one they are printed to stderr;
//  - localised-text lookup with the English text as the key;
//  - byte vectors standing in for data objects.
// All three services are process-wide and may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tv {

// A data object: bytes owned by whoever holds the vector.
using ByteVector = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Notifications

// Names and user-information keys used across the engine and the interface.
inline constexpr const char* kProgressReportUpdated = "progressReportUpdated";
inline constexpr const char* kProgressText = "progressText";               // string
inline constexpr const char* kProgressDescription = "progressDescription"; // string; "none" keeps the shown one
inline constexpr const char* kProgressStatus = "progressStatus";           // number: percent, -1 indeterminate

using NotificationValue = std::variant<std::string, double, int64_t, std::vector<std::string>>;
using NotificationUserInfo = std::map<std::string, NotificationValue>;

struct Notification {
    std::string name;
    const void* object = nullptr; // the sender, or null
    NotificationUserInfo userInfo;
    // The sender of the SenderScope the post was made in, or null outside
    // any; filled in by post.
    const void* scope = nullptr;

    // Typed look-ups; null when the key is absent or holds another type.
    const std::string* text(const std::string& key) const;
    const double* number(const std::string& key) const;
};

using NotificationObserverFn = std::function<void(const Notification&)>;

class NotificationCenter {
public:
    using Token = uint64_t;

    // The process-wide centre every engine front posts to.
    static NotificationCenter& defaultCenter();

    // Registers an observer of `name` (empty: every notification) from
    // `object` (null: any sender): a notification is from `object` when its
    // object is `object` or when it was posted in `object`'s sender scope.
    // Returns a token for removeObserver; never 0.
    Token addObserver(const std::string& name, const void* object, NotificationObserverFn fn);

    // Stops deliveries to the observer. A delivery already running on
    // another thread may still finish; an observer may remove itself (or
    // another) from inside its own call.
    void removeObserver(Token token);

    // Calls every matching observer, in the order they were added, on this
    // thread, before returning. Observers added or removed during the post
    // take effect from the next post (removed ones are skipped at once). A
    // notification without a scope gets this thread's current_sender().
    void post(const Notification& notification) const;
    void post(const std::string& name, const void* object, NotificationUserInfo userInfo = {}) const;

private:
    struct Entry;
    void deliver(const Notification& notification) const;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    Token next_ = 1;
};

// The job this thread works for, for the lifetime of the scope: every
// notification posted meanwhile on this thread carries `sender` as its
// scope. The engine's fronts post their progress with no object or with
// their own (a progress callback is a plain function that knows no job), and
// one job's work runs on several threads, so the scope is what tells two
// jobs' progress apart when two sets are processed at once. The engine's
// thread starters (parallel_for, the solvers' teams) and the application's
// side-by-side lanes carry the scope of the thread that starts them into
// their threads. Scopes nest: the innermost holds, and the one before is
// back when it ends.
class SenderScope {
public:
    explicit SenderScope(const void* sender);
    ~SenderScope();
    SenderScope(const SenderScope&) = delete;
    SenderScope& operator=(const SenderScope&) = delete;

private:
    const void* previous_;
};

// The sender of this thread's innermost SenderScope, or null outside any.
const void* current_sender();

// Registration for the lifetime of a scope (tests, dialogs).
class ScopedNotificationObserver {
public:
    ScopedNotificationObserver(const std::string& name, const void* object, NotificationObserverFn fn,
                               NotificationCenter& center = NotificationCenter::defaultCenter());
    ~ScopedNotificationObserver();
    ScopedNotificationObserver(const ScopedNotificationObserver&) = delete;
    ScopedNotificationObserver& operator=(const ScopedNotificationObserver&) = delete;

private:
    NotificationCenter& center_;
    NotificationCenter::Token token_;
};

// Keeps every notification of one name (empty: all) in arrival order, from
// any thread.
class NotificationRecorder {
public:
    explicit NotificationRecorder(const std::string& name,
                                  NotificationCenter& center = NotificationCenter::defaultCenter());
    std::vector<Notification> notifications() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Notification> received_;
    ScopedNotificationObserver observer_;
};

// ---------------------------------------------------------------------------
// Alerts

struct Alert {
    std::string title;   // "Error" or "Information", localised
    std::string message; // localised
    std::vector<std::string> buttons; // localised; the first is the default ("OK")
    // The set of photos the alert asks about (its first photo's file name),
    // named in the alert window's title as in the set's other windows; ""
    // for an alert of the application's own.
    std::string setName = {};
};

class AlertSink {
public:
    virtual ~AlertSink() = default;
    // Shows the alert and returns the index of the button chosen (0 for the
    // first). Called on the thread that raised the alert; a sink that needs
    // the main thread moves the alert there and waits.
    virtual int showAlert(const Alert& alert) = 0;
};

// Installs the process-wide sink (null: the stderr fallback) and returns the
// one installed before. The caller keeps ownership and keeps the sink alive
// while it is installed.
AlertSink* set_alert_sink(AlertSink* sink);

// Hands the alert to the installed sink; without one prints
// "<title>: <message>" to stderr and answers 0.
int show_alert(const Alert& alert);

// Keeps every alert it is shown; answers 0. Installs itself for its lifetime
// and puts the previous sink back when destroyed.
class RecordingAlertSink : public AlertSink {
public:
    RecordingAlertSink();
    ~RecordingAlertSink() override;
    RecordingAlertSink(const RecordingAlertSink&) = delete;
    RecordingAlertSink& operator=(const RecordingAlertSink&) = delete;

    int showAlert(const Alert& alert) override;
    std::vector<Alert> alerts() const;

private:
    mutable std::mutex mutex_;
    std::vector<Alert> alerts_;
    AlertSink* previous_;
};

// ---------------------------------------------------------------------------
// Localised texts

// Translates an English text; returns an empty string (or nothing) for "no
// translation", and the key is used then.
using LocalizerFn = std::function<std::string(std::string_view englishKey)>;

// Installs the process-wide translator (empty: none, every key stands for
// itself) and returns the previous one.
LocalizerFn set_localizer(LocalizerFn fn);

// The text shown to the user for an English key: its translation, or the key
// itself when there is none.
std::string localized_string(std::string_view englishKey);

} // namespace tv
