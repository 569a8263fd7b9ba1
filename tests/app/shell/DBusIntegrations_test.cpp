// test-bus: private
// The D-Bus adapters against fake desktop services on their own bus connection, so that every
// call and signal really crosses the private bus.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include "FakeCredentialStores.hpp"
#include "FaultServer.hpp"
#include "QtWait.hpp"
#include "ScratchDir.hpp"
#include "bridge/QtMainExecutor.hpp"
#include "components/AnimationClock.hpp"
#include "manager/ProductionRunnerFactory.hpp"
#include "services/AppModel.hpp"
#include "services/UserDefaults.hpp"
#include "shell/DesktopMotion.hpp"
#include "shell/DesktopPorts.hpp"
#include "shell/Notifications.hpp"
#include "shell/TrayHost.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::runUntil;

// Opens a named connection with its own unique name on the bus, apart from
// QDBusConnection::sessionBus(). Asking again for a name still in use returns the same connection,
// so the fakes below disconnect by name when they go and the next fake of that kind starts on a
// fresh one.
QDBusConnection busConnection(const QString& name) {
  return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
}

// The arguments of one Notify call, in call order. Notify fills it by position with a braced list,
// so the fields must keep the order of the slot's parameters.
struct Notified {
  QString appName;
  uint replaces;
  QString icon, summary, body;
  QStringList actions;
  QVariantMap hints;
  int timeout;
};

// QDBusContext gives Notify access to the call being handled, which lets it answer with an error
// or put off its answer. Both work only while a slot runs on behalf of a bus call.
class FakeNotificationServer : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  explicit FakeNotificationServer(QStringList capabilities)
      : bus_(busConnection("fake-notifications")), capabilities_(std::move(capabilities)) {
    // The object is exported before the name is claimed, so a client that reacts to the name's
    // appearance finds something to call. Only slots are exported: signal() and answerHeld() stay
    // local to the test.
    bus_.registerObject("/org/freedesktop/Notifications", this, QDBusConnection::ExportAllSlots);
    EXPECT_TRUE(bus_.registerService("org.freedesktop.Notifications"));
  }
  ~FakeNotificationServer() override {
    // The name is given up explicitly because disconnectFromBus only drops Qt's named entry. The
    // connection itself stays open as long as bus_ or another copy refers to it.
    bus_.unregisterService("org.freedesktop.Notifications");
    bus_.unregisterObject("/org/freedesktop/Notifications");
    QDBusConnection::disconnectFromBus("fake-notifications");
  }

  // Sends a signal as the service's owner, or as another program when from is given.
  void signal(const QString& name, const QVariantList& args, QDBusConnection* from = nullptr) {
    // The signal is built as a plain message rather than emitted from this object, so a second
    // connection can send the identical path, interface and name. The sender is then the sole
    // difference the receiver can see.
    auto s = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", name);
    s.setArguments(args);
    (from ? *from : bus_).send(s);
  }
  // Answers the Notify calls kept back by holdReplies, each with id 99, and empties the list so
  // that no call is answered twice.
  void answerHeld() {
    for (auto& m : held) bus_.send(m.createReply(QVariant::fromValue(uint(99))));
    held.clear();
  }

  // One entry per Notify call in order of arrival, including calls that are then refused or held.
  // Nothing clears it, and its size is also the source of new ids.
  std::vector<Notified> notes;
  int capabilityCalls = 0;
  QString failWith;  // Notify answers this error
  // Read on each Notify call, so a change affects later calls and leaves those already held alone.
  // failWith is tested first and wins when both are set.
  bool holdReplies = false;
  std::vector<QDBusMessage> held;

 public Q_SLOTS:
  QStringList GetCapabilities() {
    ++capabilityCalls;
    return capabilities_;
  }
  uint Notify(const QString& appName, uint replaces, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints,
              int timeout) {
    notes.push_back({appName, replaces, icon, summary, body, actions, hints, timeout});
    if (!failWith.isEmpty()) {
      // An error reply sent this way suppresses the slot's normal reply, so the 0 returned below
      // never reaches the caller.
      sendErrorReply(QDBusError::Failed, failWith);
      return 0;
    }
    if (holdReplies) {
      // Tells QtDBus to ignore the return value. The stored message is what a reply can later be
      // created from.
      setDelayedReply(true);
      held.push_back(message());
      return 0;
    }
    // A replacement keeps its id; a new notification gets the number of calls so far. The first
    // two calls return 1 and 2, and a third with replaces = 1 returns 1 again. Ids start at 1
    // because 0 in replaces means "replace nothing".
    return replaces ? replaces : uint(notes.size());
  }

 private:
  QDBusConnection bus_;
  QStringList capabilities_;
};

class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  FakeFileManager() : bus_(busConnection("fake-file-manager")) {
    bus_.registerObject("/org/freedesktop/FileManager1", this, QDBusConnection::ExportAllSlots);
    EXPECT_TRUE(bus_.registerService("org.freedesktop.FileManager1"));
  }
  ~FakeFileManager() override {
    bus_.unregisterService("org.freedesktop.FileManager1");
    bus_.unregisterObject("/org/freedesktop/FileManager1");
    QDBusConnection::disconnectFromBus("fake-file-manager");
  }
  // One entry per ShowItems call, holding that call's whole list, so a test can tell one call with
  // two files from two calls.
  std::vector<QStringList> shown;

 public Q_SLOTS:
  void ShowItems(const QStringList& uris, const QString&) { shown.push_back(uris); }

 private:
  QDBusConnection bus_;
};

class LauncherListener : public QObject {
  Q_OBJECT
 public:
  LauncherListener() : bus_(busConnection("launcher")) {
    // The empty service name accepts the signal from any sender, since the sending connection has
    // no known name here. Path, interface and signal name do the filtering, and the slot's
    // signature must match the string and map that the signal carries.
    bus_.connect(QString(), "/com/zelto/Zelto", "com.canonical.Unity.LauncherEntry", "Update", this,
                 SLOT(update(QString, QVariantMap)));
  }
  ~LauncherListener() override { QDBusConnection::disconnectFromBus("launcher"); }
  std::vector<std::pair<QString, QVariantMap>> updates;

 public Q_SLOTS:
  void update(const QString& uri, const QVariantMap& props) { updates.emplace_back(uri, props); }

 private:
  QDBusConnection bus_;
};

// The settings portal's Settings interface, answering Read as the portal does (the value in
// one more variant) and announcing changes.
class FakeSettingsPortal : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  explicit FakeSettingsPortal(std::map<std::pair<QString, QString>, QVariant> values)
      : bus_(busConnection("fake-portal")), values_(std::move(values)) {
    bus_.registerObject("/org/freedesktop/portal/desktop", this, QDBusConnection::ExportAllSlots);
    EXPECT_TRUE(bus_.registerService("org.freedesktop.portal.Desktop"));
  }
  ~FakeSettingsPortal() override {
    bus_.unregisterService("org.freedesktop.portal.Desktop");
    bus_.unregisterObject("/org/freedesktop/portal/desktop");
    QDBusConnection::disconnectFromBus("fake-portal");
  }
  // Stores the new value before announcing it, so a client that answers the signal with a fresh
  // Read gets the new value and not the old one.
  void change(const QString& group, const QString& key, const QVariant& value) {
    values_[{group, key}] = value;
    auto s = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                        "org.freedesktop.portal.Settings", "SettingChanged");
    // The value goes out in a single variant here, one layer fewer than in Read's answer, so a
    // client has to unwrap the two differently.
    s << group << key << QVariant::fromValue(QDBusVariant(value));
    bus_.send(s);
  }
  int reads = 0;

 public Q_SLOTS:
  QDBusVariant Read(const QString& group, const QString& key) {
    ++reads;
    auto it = values_.find({group, key});
    if (it == values_.end()) {
      // A key that was not given to the constructor or to change() is an error reply, not an empty
      // value. A client that asks for several desktops' keys has to carry on past these errors.
      sendErrorReply("org.freedesktop.portal.Error.NotFound", "no such key");
      return {};
    }
    // The return type already puts one variant on the wire and the inner QDBusVariant adds the
    // second: a stored uint(1) arrives as a variant holding a variant holding 1.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(it->second)));
  }

 private:
  QDBusConnection bus_;
  std::map<std::pair<QString, QString>, QVariant> values_;
};

// A StatusNotifierWatcher, with or without a host registered with it.
class FakeTrayWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
 public:
  explicit FakeTrayWatcher(bool host) : bus_(busConnection("fake-watcher")), host_(host) {
    // ExportAllContents rather than ExportAllSlots, because a client must be able to read the
    // IsStatusNotifierHostRegistered property.
    bus_.registerObject("/StatusNotifierWatcher", this, QDBusConnection::ExportAllContents);
    EXPECT_TRUE(bus_.registerService("org.kde.StatusNotifierWatcher"));
  }
  ~FakeTrayWatcher() override {
    bus_.unregisterService("org.kde.StatusNotifierWatcher");
    bus_.unregisterObject("/StatusNotifierWatcher");
    QDBusConnection::disconnectFromBus("fake-watcher");
  }
  bool hostRegistered() const { return host_; }
  // A panel that starts while the watcher already runs.
  void hostArrives() {
    // Set before the signal goes out, so a client that reads the property on receiving it sees
    // true.
    host_ = true;
    bus_.send(QDBusMessage::createSignal("/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                         "StatusNotifierHostRegistered"));
  }

 private:
  QDBusConnection bus_;
  bool host_;
};

// Records what QDesktopServices would have opened.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  // The handler is global to the process and takes over URLs with the file scheme. The destructor
  // has to remove it, or a later openUrl would be directed at a destroyed object.
  UrlCatcher() { QDesktopServices::setUrlHandler("file", this, "open"); }
  ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("file"); }
  QList<QUrl> opened;

 public Q_SLOTS:
  void open(const QUrl& url) { opened << url; }
};

// Builds a request for a.zip whose summary follows the outcome. A path of nullopt stands for a
// download with no file to reveal.
NotificationRequest request(const std::string& id, std::optional<std::string> path,
                            bool completed = true) {
  return {id, completed ? "Download complete" : "Download failed", "a.zip", std::move(path),
          completed};
}

// Posts for ID-1, ID-2 and ID-1 again. The server numbers the first two 1 and 2, so the third call
// must carry replaces = 1.
TEST(Notifications, ReplaceByDownloadAndCarryHintsAndTheRevealAction) {
  FakeNotificationServer server({"actions", "body"});
  DBusNotifications backend;
  ASSERT_TRUE(backend.available());
  backend.post(request("ID-1", "/d/a.zip"), {});
  ASSERT_TRUE(runUntil([&] { return server.notes.size() == 1; }));
  backend.post(request("ID-2", std::nullopt, false), {});
  ASSERT_TRUE(runUntil([&] { return server.notes.size() == 2; }));
  // The server has answered; the answer is handled on the backend's connection later.
  ASSERT_TRUE(runUntil([&] { return backend.unanswered() == 0; }));
  // The backend can name the notification to replace only once it has handled the reply with id 1.
  // Posted before the wait above, this request could still go out with replaces = 0.
  backend.post(request("ID-1", "/d/a.zip"), {});
  ASSERT_TRUE(runUntil([&] { return server.notes.size() == 3; }));

  // Taken after the last post on purpose: a further push_back into notes could move its elements
  // and leave this reference dangling.
  const Notified& first = server.notes[0];
  EXPECT_EQ(first.appName, "Zelto");
  EXPECT_EQ(first.icon, "zelto");
  EXPECT_EQ(first.replaces, 0u);
  EXPECT_EQ(first.summary, "Download complete");
  EXPECT_EQ(first.actions, (QStringList{"default", "Reveal in File Manager"}));
  EXPECT_EQ(first.hints.value("desktop-entry").toString(), "zelto");
  EXPECT_EQ(first.hints.value("category").toString(), "transfer.complete");
  // In the notification protocol -1 leaves the time on screen to the server, while 0 would mean
  // that it never expires.
  EXPECT_EQ(first.timeout, -1);
  EXPECT_EQ(server.notes[1].actions, QStringList{}) << "nothing to reveal";
  EXPECT_EQ(server.notes[1].hints.value("category").toString(), "transfer.error");
  EXPECT_EQ(first.hints.value("sound-name").toString(), "complete-download");
  EXPECT_FALSE(server.notes[1].hints.contains("sound-name")) << "the server's default sound";
  EXPECT_EQ(server.notes[2].replaces, 1u) << "the same download's notification is replaced";
  // Three posts but one GetCapabilities call: the answer is kept and not asked for again with each
  // notification.
  EXPECT_EQ(server.capabilityCalls, 1);
}

// Sends clicks that are each wrong in one respect, then a right one. As signals from one sender
// arrive in order, the right one's arrival shows that the wrong ones were already handled and
// ignored.
TEST(Notifications, ActOnlyOnTheirOwnNotificationsFromTheServer) {
  FakeNotificationServer server({"actions"});
  DBusNotifications backend;
  std::vector<std::optional<std::string>> clicks;
  backend.onDefaultAction([&](const std::optional<std::string>& p) { clicks.push_back(p); });
  backend.post(request("ID-1", "/d/a.zip"), {});
  ASSERT_TRUE(runUntil([&] { return server.notes.size() == 1 && backend.unanswered() == 0; }));

  // A second connection has a unique name of its own and does not own the notification service's
  // name.
  QDBusConnection other = busConnection("another-program");
  // Id and action are both right here, so nothing but the sender can be the reason for ignoring
  // it.
  server.signal("ActionInvoked", {uint(1), QString("default")}, &other);  // not the owner
  // A round trip on that connection: the bus has routed its signal before the owner's below.
  other.interface()->isServiceRegistered("org.freedesktop.Notifications");
  server.signal("ActionInvoked", {uint(1), QString("other-action")});
  server.signal("ActionInvoked", {uint(7), QString("default")});  // another program's id
  server.signal("ActionInvoked", {uint(1), QString("default")});
  ASSERT_TRUE(runUntil([&] { return !clicks.empty(); }));
  // Gives any further click still in the queue the chance to be recorded before the exact
  // comparison.
  test::drainEvents();
  EXPECT_EQ(clicks, (std::vector<std::optional<std::string>>{"/d/a.zip"}));

  // Reason 2 is the protocol's "dismissed by the user". The click on id 1 that follows must
  // therefore find no path.
  server.signal("NotificationClosed", {uint(1), uint(2)});
  server.signal("ActionInvoked", {uint(1), QString("default")});
  backend.post(request("ID-2", "/d/b.zip"), {});
  ASSERT_TRUE(runUntil([&] { return server.notes.size() == 2 && backend.unanswered() == 0; }));
  // This is the server's second Notify call, hence id 2. Had the click on the closed notification
  // counted, a second /d/a.zip would stand before /d/b.zip in the list.
  server.signal("ActionInvoked", {uint(2), QString("default")});
  ASSERT_TRUE(runUntil([&] { return clicks.size() >= 2; }));
  EXPECT_EQ(clicks, (std::vector<std::optional<std::string>>{"/d/a.zip", "/d/b.zip"}))
      << "a closed notification is forgotten";
  QDBusConnection::disconnectFromBus("another-program");
}

TEST(Notifications, WithoutAServerThereIsNoBackendUntilOneStarts) {
  DBusNotifications backend;
  std::vector<std::string> errors;
  // Posted at once, before the test waits to learn that no server is there, with a callback that
  // would record any error reported for it.
  backend.post(request("ID-1", "/d/a.zip"), [&](const std::string& e) { errors.push_back(e); });
  ASSERT_TRUE(runUntil([&] { return !backend.available(); }));
  test::drainEvents();
  EXPECT_EQ(errors, std::vector<std::string>{}) << "no server is not a delivery failure";

  // The backend is not created again: the same object has to notice the name appearing on the bus
  // and become available.
  FakeNotificationServer server({"actions"});
  ASSERT_TRUE(runUntil([&] { return backend.available(); }));
  backend.post(request("ID-2", "/d/b.zip"), {});
  ASSERT_TRUE(runUntil([&] { return server.notes.size() == 1; }));
}

TEST(Notifications, ReportServerErrorsOnTheMainThread) {
  FakeNotificationServer server({});
  server.failWith = "no room";
  DBusNotifications backend;
  std::vector<std::string> errors;
  bool onMain = false;
  backend.post(request("ID-1", "/d/a.zip"), [&](const std::string& e) {
    errors.push_back(e);
    // onMain starts as false and is set only inside the callback, so the check below also needs
    // the callback to have run. The thread is compared there because bus replies may be handled on
    // another one.
    onMain = QThread::currentThread() == qApp->thread();
  });
  ASSERT_TRUE(runUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(errors, std::vector<std::string>{"no room"});
  EXPECT_TRUE(onMain);
}

TEST(Notifications, ABackendGoneBeforeTheReplyIsClean) {
  FakeNotificationServer server({});
  server.holdReplies = true;
  auto backend = std::make_unique<DBusNotifications>();
  bool called = false;
  backend->post(request("ID-1", "/d/a.zip"), [&](const std::string&) { called = true; });
  // Ensures that the call has reached the server and is truly waiting for an answer when the
  // backend is destroyed.
  ASSERT_TRUE(runUntil([&] { return server.held.size() == 1; }));
  backend.reset();
  server.answerHeld();
  // A later exchange on the same connection: the held reply has arrived before its answer.
  server.holdReplies = false;
  DBusNotifications later;
  bool answered = false;
  // The callback reports errors, so the second post is made to fail; its error is the event that
  // the test can wait for. `called` is a local that outlives both backends, so a stray late
  // callback would be seen here.
  server.failWith = "later";
  later.post(request("ID-2", std::nullopt), [&](const std::string&) { answered = true; });
  ASSERT_TRUE(runUntil([&] { return answered; }));
  EXPECT_FALSE(called);
}

TEST(Notifications, EscapeBodiesWhereTheServerReadsMarkup) {
  for (bool markup : {true, false}) {
    FakeNotificationServer server(markup ? QStringList{"body", "body-markup"}
                                         : QStringList{"body"});
    DBusNotifications backend;
    // Whether to escape depends on the server's capabilities, so the post waits until they are
    // known. Otherwise the text sent could depend on timing.
    ASSERT_TRUE(runUntil([&] { return backend.capabilitiesKnown(); }));
    NotificationRequest r = request("ID-1", std::nullopt);
    r.body = "a & <b>.zip";
    backend.post(r, {});
    ASSERT_TRUE(runUntil([&] { return server.notes.size() == 1; }));
    // With body-markup, & < > become entities, so "a & <b>.zip" is sent as "a &amp;
    // &lt;b&gt;.zip". Without it the same text must pass unchanged, or the user would read the
    // entities.
    EXPECT_EQ(server.notes[0].body, markup ? "a &amp; &lt;b&gt;.zip" : "a & <b>.zip") << markup;
  }
}

TEST(LauncherBadge, SendsTheCountOncePerChange) {
  // The listener must subscribe before the badge sends anything, because the bus does not keep
  // signals for later subscribers.
  LauncherListener listener;
  LauncherBadge badge;
  badge.set(3);
  badge.set(3);
  badge.set(std::nullopt);
  badge.set(0);
  badge.set(5);  // signals arrive in order: once this one is here, the others are too
  ASSERT_TRUE(runUntil([&] {
    return !listener.updates.empty() && listener.updates.back().second.value("count") == 5;
  }));
  // Five calls give three signals: 3 shown, then 0 hidden for nullopt, then 5. The second 3
  // repeats the first, and set(0) asks for the same hidden state that nullopt already produced.
  ASSERT_EQ(listener.updates.size(), 3u) << "the same count twice is one signal";
  EXPECT_EQ(listener.updates[0].first, "application://zelto.desktop");
  EXPECT_EQ(listener.updates[0].second.value("count").toLongLong(), 3);
  EXPECT_TRUE(listener.updates[0].second.value("count-visible").toBool());
  EXPECT_EQ(listener.updates[1].second.value("count").toLongLong(), 0);
  EXPECT_FALSE(listener.updates[1].second.value("count-visible").toBool());
}

TEST(Workspace, RevealsThroughTheFileManagerElseOpensTheFolder) {
  test::ScratchDir dir;
  // The two names hold a space and a non-ASCII letter, so the URIs show whether both are
  // percent-encoded: the space as %20 and é as its UTF-8 bytes %C3%A9.
  fs::path a = dir.write("a b.zip", "x");
  fs::path b = dir.write("é.zip", "y");
  UrlCatcher catcher;
  {
    FakeFileManager fileManager;
    DesktopWorkspace workspace;
    // Comes before the real call, so if the empty list did reach the file manager, shown would
    // hold two entries below.
    workspace.reveal({});
    workspace.reveal({a, b});
    ASSERT_TRUE(runUntil([&] { return !fileManager.shown.empty(); }));
    test::drainEvents();
    ASSERT_EQ(fileManager.shown.size(), 1u) << "an empty list makes no call";
    QString base = QUrl::fromLocalFile(QString::fromStdString(dir.path().string())).toString();
    EXPECT_EQ(fileManager.shown[0], (QStringList{base + "/a%20b.zip", base + "/%C3%A9.zip"}));
    // The file manager took the call, so the fallback through QDesktopServices must not have run
    // as well.
    EXPECT_TRUE(catcher.opened.isEmpty());
  }
  DesktopWorkspace workspace;  // no file manager on the bus now
  workspace.reveal({a});
  ASSERT_TRUE(runUntil([&] { return !catcher.opened.isEmpty(); }));
  // The fallback opens the folder that holds the file, not the file, which for a zip could start
  // an archive program.
  EXPECT_EQ(catcher.opened[0].toLocalFile().toStdString(), dir.path().string());

  catcher.opened.clear();
  EXPECT_TRUE(workspace.open(a));
  EXPECT_EQ(catcher.opened.size(), 1);
  fs::remove(a);
  EXPECT_FALSE(workspace.open(a)) << "a missing file is an error";
  // Still 1 after the failed open: the missing file is noticed before any URL is handed to the
  // desktop.
  EXPECT_EQ(catcher.opened.size(), 1);
}

// The model on the real desktop adapters and a real manager, on scratch folders.
struct DesktopModel {
  explicit DesktopModel(const test::ScratchDir& dir) : paths(scratchPaths(dir)) {}
  static Paths scratchPaths(const test::ScratchDir& dir) {
    Paths p;
    p.dataDir = dir / "data";
    p.downloadsDir = dir / "dl";
    p.configHome = dir / "config";
    p.homeDir = dir.path();
    p.tmpDir = dir.path();
    return p;
  }
  // The file the server's link was saved to, as the file manager is asked to show it.
  QStringList shown(const std::string& name) const {
    // Goes through QUrl rather than joining strings, so the expected URI follows the same encoding
    // rules for a name with special characters.
    return {QUrl::fromLocalFile(QString::fromStdString((paths.downloadsDir / name).string()))
                .toString(QUrl::FullyEncoded)};
  }

  // Members are built in this order and destroyed in reverse. paths comes first because defaults
  // and manager are initialised from it, and model comes last because its ports are built from the
  // members above.
  Paths paths;
  QtMainExecutor executor;
  UserDefaults defaults{UserDefaults::defaultFile(paths.configHome)};
  SystemClock clock;
  QtPasteboard pasteboard;
  DesktopWorkspace workspace;
  LauncherBadge badge;
  DBusNotifications backend;
  TorrentFileChooser chooser;
  // Downloads run through the production runners, with credentials held in memory.
  DownloadManager manager{executor, std::make_shared<ProductionRunnerFactory>(paths),
                          std::make_shared<test::MemoryCredentialStore>(), paths};
  AppModel model{
      manager, AppPorts{executor, clock, defaults, pasteboard, workspace, badge, backend, chooser}};
};

TEST(DesktopEndToEnd, ACompletedDownloadIsNotifiedAndItsClickRevealsTheFile) {
  test::FaultServer& server = test::FaultServer::instance();
  test::ScratchDir dir;
  FakeNotificationServer notifications({"actions", "body"});
  FakeFileManager fileManager;
  // Declared after the two fakes, so both services are on the bus before the adapters are built
  // and are still there when the adapters are destroyed.
  DesktopModel app(dir);
  app.model.start();

  std::string link = server.url(test::FaultServer::uniqueScenario(), "report.pdf", "size=5000");
  app.manager.add({.url = *Url::parse(link)});
  ASSERT_TRUE(runUntil([&] { return !notifications.notes.empty(); }));
  const Notified& note = notifications.notes[0];
  EXPECT_EQ(note.summary, "Download complete");
  EXPECT_NE(note.body.indexOf("report.pdf"), -1) << note.body.toStdString();
  ASSERT_TRUE(runUntil([&] { return app.backend.unanswered() == 0; }));  // its id is recorded

  // Id 1 is what the fake returned for its first Notify call.
  notifications.signal("ActionInvoked", {uint(1), QString("default")});
  ASSERT_TRUE(runUntil([&] { return !fileManager.shown.empty(); }));
  EXPECT_EQ(fileManager.shown[0], app.shown("report.pdf"));
}

TEST(DesktopEndToEnd, ANotificationServerThatStartsAfterZeltoIsAskedAgainAndItsClicksReveal) {
  test::FaultServer& server = test::FaultServer::instance();
  test::ScratchDir dir;
  FakeFileManager fileManager;
  DesktopModel app(dir);
  // Waits until the backend has found no server, so that the registration below is a later event
  // and not part of its first look.
  ASSERT_TRUE(runUntil([&] { return !app.backend.available(); })) << "no server at the start";
  app.model.start();

  // A server that reads no markup, registering only now.
  FakeNotificationServer notifications({"actions", "body"});
  // Known capabilities can only have come from the server that has just registered; they are
  // needed before the download ends because they decide how the body is written.
  ASSERT_TRUE(runUntil([&] { return app.backend.capabilitiesKnown(); }));
  // %26 in the link is an encoded &, so the file is saved as a&b.bin. That name would show up as
  // a&amp;b.bin if the body were escaped for this server.
  std::string link = server.url(test::FaultServer::uniqueScenario(), "a%26b.bin", "size=5000");
  app.manager.add({.url = *Url::parse(link)});
  ASSERT_TRUE(runUntil([&] { return !notifications.notes.empty(); }));
  const Notified& note = notifications.notes[0];
  EXPECT_EQ(note.summary, "Download complete");
  EXPECT_EQ(note.body, "a&b.bin") << "plain text for a server that shows plain text";
  EXPECT_EQ(note.hints.value("sound-name").toString(), "complete-download");
  ASSERT_TRUE(runUntil([&] { return app.backend.unanswered() == 0; }));

  notifications.signal("ActionInvoked", {uint(1), QString("default")});
  ASSERT_TRUE(runUntil([&] { return !fileManager.shown.empty(); }));
  EXPECT_EQ(fileManager.shown[0], app.shown("a&b.bin"));
}

class DesktopMotionTest : public ::testing::Test {
 protected:
  // GSettings in memory, chosen before the first GSettings of the process: no user's dconf.
  void SetUp() override { qputenv("GSETTINGS_BACKEND", "memory"); }
  // Needed because g_settings_new aborts the whole process when a schema is missing. The default
  // source is null when no schemas are installed at all, and TRUE extends the lookup to the parent
  // sources.
  static bool gnomeSchemaInstalled() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
               : nullptr;
    // The lookup returns a reference that has to be released. Afterwards the pointer is only
    // compared with null, never followed.
    if (schema) g_settings_schema_unref(schema);
    return schema != nullptr;
  }
  test::ScratchDir dir;
  MotionPreference motion;
};

TEST_F(DesktopMotionTest, FollowsThePortalsKeys) {
  const struct {
    const char* name;
    QString group, key;
    QVariant reduce, allow;
  } cases[] = {
      {"freedesktop", "org.freedesktop.appearance", "reduced-motion", QVariant(uint(1)),
       QVariant(uint(0))},
      {"GNOME", "org.gnome.desktop.interface", "enable-animations", QVariant(false),
       QVariant(true)},
      {"KDE", "org.kde.kdeglobals.KDE", "AnimationDurationFactor", QVariant(0.0), QVariant(0.5)},
  };
  // Each round has its own preference and a portal that knows a single key, so the other desktops'
  // keys answer NotFound and cannot decide the result. The first wait covers the initial Read; the
  // next two cover SettingChanged in both directions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MotionPreference preference;
    FakeSettingsPortal portal({{{c.group, c.key}, c.reduce}});
    DesktopMotion desktop(preference, QDBusConnection::sessionBus(), dir / "config");
    ASSERT_TRUE(runUntil([&] { return preference.reduceMotion(); }));
    portal.change(c.group, c.key, c.allow);
    ASSERT_TRUE(runUntil([&] { return !preference.reduceMotion(); }));
    portal.change(c.group, c.key, c.reduce);
    ASSERT_TRUE(runUntil([&] { return preference.reduceMotion(); }));
  }
}

TEST_F(DesktopMotionTest, WithoutAPortalGSettingsAndKdeglobalsCount) {
  // The folder exists when DesktopMotion starts, but kdeglobals does not, so the file's first
  // appearance has to be noticed too.
  std::filesystem::create_directories(dir / "config");
  DesktopMotion desktop(motion, QDBusConnection::sessionBus(), dir / "config");
  test::drainEvents();
  EXPECT_FALSE(motion.reduceMotion());

  // KDE writes its file anew and renames it into place.
  dir.write("config/kdeglobals.new",
            "[General]\nAnimationDurationFactor=0\n[KDE]\n"
            "AnimationDurationFactor=0\n");
  // A rename puts a different file under the name. A watch tied to the old file alone would miss
  // this, and the second rename below repeats it over an existing file.
  std::filesystem::rename(dir / "config/kdeglobals.new", dir / "config/kdeglobals");
  ASSERT_TRUE(runUntil([&] { return motion.reduceMotion(); }));
  dir.write("config/kdeglobals.new", "[KDE]\nAnimationDurationFactor=1\n");
  std::filesystem::rename(dir / "config/kdeglobals.new", dir / "config/kdeglobals");
  ASSERT_TRUE(runUntil([&] { return !motion.reduceMotion(); }));

  // The KDE half has been checked by this point. The skip leaves the test here and reports it as
  // skipped rather than passed.
  if (!gnomeSchemaInstalled()) GTEST_SKIP() << "GNOME's settings schemas are not installed";
  GSettings* gnome = g_settings_new("org.gnome.desktop.interface");
  g_settings_set_boolean(gnome, "enable-animations", FALSE);
  // EXPECT rather than ASSERT, because a failed ASSERT would return at once and leave the
  // GSettings object without its unref.
  EXPECT_TRUE(runUntil([&] { return motion.reduceMotion(); }));
  g_settings_set_boolean(gnome, "enable-animations", TRUE);
  EXPECT_TRUE(runUntil([&] { return !motion.reduceMotion(); }));
  g_object_unref(gnome);
}

TEST(DesktopMotion, ReadsKdesAnimationSpeed) {
  // Three outcomes are told apart: true for a factor of 0, false for another number, and nullopt
  // when the [KDE] group has no usable value, so that the file then says nothing either way.
  // Spaces around = and KDE's [$i] marks must not hide the key.
  const struct {
    const char* text;
    std::optional<bool> reduce;
  } cases[] = {
      {"[KDE]\nAnimationDurationFactor=0\n", true},
      {"[KDE]\nAnimationDurationFactor = 0.0\n", true},
      {"[KDE][$i]\nSingleClick=false\n[KDE]\nAnimationDurationFactor[$i]=0\n", true},
      {"[KDE]\nAnimationDurationFactor=0.25\n", false},
      {"[General]\nAnimationDurationFactor=0\n", std::nullopt},
      {"[KDE]\nAnimationDurationFactor=fast\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopMotion::kdeReducesMotion(c.text), c.reduce) << c.text;
  }
}

TEST(TrayHost, FollowsAStatusNotifierHostThatComesAndGoes) {
  TrayHost host;
  int changes = 0;
  QObject::connect(&host, &TrayHost::changed, [&] { ++changes; });
  test::drainEvents();
  EXPECT_FALSE(host.present());
  {
    auto watcher = std::make_unique<FakeTrayWatcher>(false);  // a watcher, but no panel yet
    FakeTrayWatcher* w = watcher.get();
    // A blocking round trip on the shared session connection: what the bus sent it about the
    // watcher's name comes before this answer. Draining then handles that news, so the check for
    // "not present" is not simply made too early.
    QDBusConnection::sessionBus().interface()->isServiceRegistered("org.kde.StatusNotifierWatcher");
    test::drainEvents();
    EXPECT_FALSE(host.present());
    w->hostArrives();
    ASSERT_TRUE(runUntil([&] { return host.present(); }));
    // The watcher's own arrival must not count, because without a host nothing would show an icon.
    EXPECT_EQ(changes, 1);
  }
  ASSERT_TRUE(runUntil([&] { return !host.present(); })) << "the watcher has gone";
  // This watcher has its host from the start and sends no signal about it, so the property has to
  // be read when the name appears.
  FakeTrayWatcher again(true);
  ASSERT_TRUE(runUntil([&] { return host.present(); }));
  // One change each for the host's arrival, the watcher's going and the second watcher: 1 + 1 + 1
  // = 3.
  EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace zelto

#include "DBusIntegrations_test.moc"
