/*
 * Finds out by two independent routes whether a tray exists and folds them into present(). On the
 * session bus, askWatcher() reads one property of the watcher, again after each owner change or
 * host signal, and the answer reaches setStatusNotifierHost() later, from the event loop. On X11,
 * X11Selection looks up the selection owner at once, then follows native events and reports
 * through setX11Tray(). Both setters emit changed() only when the combined answer flips.
 */
#include "shell/TrayHost.hpp"

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zelto {

namespace {

const QString watcherService = "org.kde.StatusNotifierWatcher";
const QString watcherPath = "/StatusNotifierWatcher";
const QString watcherInterface = "org.kde.StatusNotifierWatcher";

// The screen of DISPLAY (":1.2" is screen 2); the tray selection is per screen.
int displayScreen() {
  const char* display = std::getenv("DISPLAY");
  const char* dot = display ? std::strrchr(display, '.') : nullptr;
  const char* colon = display ? std::strrchr(display, ':') : nullptr;
  // A dot before the colon belongs to the host name: "my.host:0" gives 0, as does ":1", while
  // ":1.2" gives 2.
  if (!dot || !colon || dot < colon) return 0;
  return std::atoi(dot + 1);
}

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  // The 0 has the server create a missing atom, so the name can be compared with later messages
  // even if no tray has used it yet. A failed request gives XCB_ATOM_NONE.
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str());
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(reply);
  return a;
}

// Adds `mask` to what this client already selects on `window` (the connection is Qt's).
void selectAlso(xcb_connection_t* c, xcb_window_t window, uint32_t mask) {
  // Setting an event mask replaces this client's whole mask for the window, so the current one is
  // read and widened; writing `mask` alone would cut off events Qt selected. A window that is
  // already gone gives no reply and is left alone.
  auto cookie = xcb_get_window_attributes(c, window);
  xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(c, cookie, nullptr);
  if (!reply) return;
  const uint32_t events = reply->your_event_mask | mask;
  std::free(reply);
  xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &events);
  xcb_flush(c);
}

}  // namespace

// The X11 system tray: the owner of "_NET_SYSTEM_TRAY_S<screen>", announced by a MANAGER
// message on the root window when it takes the selection, gone when its window is destroyed.
class TrayHost::X11Selection : public QAbstractNativeEventFilter {
 public:
  X11Selection(xcb_connection_t* c, TrayHost& host) : c_(c), host_(host) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    auto screens = xcb_setup_roots_iterator(setup);
    for (int n = displayScreen(); n > 0 && screens.rem > 1; --n) xcb_screen_next(&screens);
    root_ = screens.data->root;
    manager_ = atom(c_, "MANAGER");
    selection_ = atom(c_, "_NET_SYSTEM_TRAY_S" + std::to_string(displayScreen()));
    // Selection and filter come before the first lookup, so a tray that starts in between is still
    // noticed through its MANAGER message.
    selectAlso(c_, root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    QCoreApplication::instance()->installNativeEventFilter(this);
    lookForOwner();
  }
  ~X11Selection() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client, as MANAGER messages are; without the mask
    // they would match no case.
    switch (event->response_type & 0x7f) {
      case XCB_CLIENT_MESSAGE: {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
        // A MANAGER message can announce other selections too, so the second value must be this
        // screen's tray atom; the third is the new owner's window.
        if (m->type == manager_ && m->format == 32 && m->data.data32[1] == selection_) {
          watchOwner(m->data.data32[2]);
        }
        break;
      }
      case XCB_DESTROY_NOTIFY: {
        auto* d = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
        // Asks again instead of reporting no tray, because another tray may already hold the
        // selection.
        if (owner_ != XCB_WINDOW_NONE && d->window == owner_) lookForOwner();
        break;
      }
      default:
        break;
    }
    return false;  // Qt's own tray code reads these too
  }

 private:
  void lookForOwner() {
    auto cookie = xcb_get_selection_owner(c_, selection_);
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(c_, cookie, nullptr);
    xcb_window_t owner = reply ? reply->owner : xcb_window_t(XCB_WINDOW_NONE);
    std::free(reply);
    watchOwner(owner);
  }
  void watchOwner(xcb_window_t owner) {
    owner_ = owner;
    // The server reports the owner's end only to clients that selected structure events on that
    // window.
    if (owner_ != XCB_WINDOW_NONE) selectAlso(c_, owner_, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    host_.setX11Tray(owner_ != XCB_WINDOW_NONE);
  }

  xcb_connection_t* c_;
  TrayHost& host_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_window_t owner_ = XCB_WINDOW_NONE;
  xcb_atom_t manager_ = XCB_ATOM_NONE;
  xcb_atom_t selection_ = XCB_ATOM_NONE;
};

TrayHost::TrayHost(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  if (bus_.isConnected()) {
    auto* watcher = new QDBusServiceWatcher(watcherService, bus_,
                                            QDBusServiceWatcher::WatchForOwnerChange, this);
    // Also runs when the watcher leaves the bus; the question then fails, which counts as no host.
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayHost::askWatcher);
    // A host (a panel) that registers with a watcher already running.
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
      // The slot is looked up by its name, so askWatcher() has to stay a slot without parameters.
      bus_.connect(watcherService, watcherPath, watcherInterface, signal, this, SLOT(askWatcher()));
    }
    askWatcher();
  }
  // The interface is null on platforms other than X11, and then the bus is the only source. With
  // X11 the first lookup finishes inside this constructor, before anyone can connect to changed(),
  // so a creator reads present() once itself.
  if (auto* x11 =
          qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
    if (x11->connection()) x11_ = std::make_unique<X11Selection>(x11->connection(), *this);
  }
}

TrayHost::~TrayHost() {
  for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
    bus_.disconnect(watcherService, watcherPath, watcherInterface, signal, this,
                    SLOT(askWatcher()));
  }
}

void TrayHost::askWatcher() {
  auto call = QDBusMessage::createMethodCall(watcherService, watcherPath,
                                             "org.freedesktop.DBus.Properties", "Get");
  call << watcherInterface << QString("IsStatusNotifierHostRegistered");
  const uint64_t question = ++asked_;
  // Parented to this: an answer after the end is dropped with the watcher.
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this,
          [this, question](QDBusPendingCallWatcher* w) {
            QDBusPendingReply<QDBusVariant> reply = *w;
            w->deleteLater();
            // With questions 1 and 2 both open, asked_ is 2 and the answer to 1 is ignored,
            // whichever arrives first.
            if (question != asked_) return;
            setStatusNotifierHost(!reply.isError() && reply.value().variant().toBool());
          });
}

void TrayHost::setStatusNotifierHost(bool on) {
  if (on == statusNotifierHost_) return;
  // present() is compared around the assignment: a bus host that joins an existing X11 tray
  // changes the flag but emits nothing.
  const bool before = present();
  statusNotifierHost_ = on;
  if (present() != before) Q_EMIT changed();
}

void TrayHost::setX11Tray(bool on) {
  if (on == x11Tray_) return;
  const bool before = present();
  x11Tray_ = on;
  if (present() != before) Q_EMIT changed();
}

}  // namespace zelto
