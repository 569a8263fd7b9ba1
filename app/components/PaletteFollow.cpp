#include "components/PaletteFollow.hpp"

#include <QApplication>
#include <QEvent>

#include <utility>
#include <vector>

namespace zelto {

namespace {

// One per widget: the settings to make again, in the order they were given. Qt 6 tells each
// widget of a new application palette only by a PaletteChange once it has resolved its own,
// and that event comes again for every palette set on the widget, these settings' own
// included: they run once per application palette.
class PaletteHook : public QObject {
 public:
  explicit PaletteHook(QWidget* owner) : QObject(owner), seen_(QApplication::palette().cacheKey()) {
    setObjectName(QLatin1String(name));
    owner->installEventFilter(this);
  }
  static constexpr const char* name = "zeltoPaletteHook";
  std::vector<std::function<void()>> applies;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::PaletteChange && e->type() != QEvent::ApplicationPaletteChange) {
      return false;
    }
    const qint64 key = QApplication::palette().cacheKey();
    if (key == seen_) return false;
    seen_ = key;
    for (const auto& apply : applies) apply();
    return false;
  }

 private:
  qint64 seen_;
};

PaletteHook* hookOf(QWidget* owner) {
  // Found by name: without Q_OBJECT, findChild<PaletteHook*> would take any QObject child.
  QObject* found =
      owner->findChild<QObject*>(QLatin1String(PaletteHook::name), Qt::FindDirectChildrenOnly);
  if (auto* hook = dynamic_cast<PaletteHook*>(found)) return hook;
  return new PaletteHook(owner);
}

const char* const tintProperty = "zeltoTextTint";

}  // namespace

void followPalette(QWidget* owner, std::function<void()> apply) {
  apply();
  hookOf(owner)->applies.push_back(std::move(apply));
}

void tintText(QWidget* w, ColorRole role) {
  const bool following = w->property(tintProperty).isValid();
  w->setProperty(tintProperty, static_cast<int>(role));
  auto apply = [w] {
    const auto r = static_cast<ColorRole>(w->property(tintProperty).toInt());
    const QColor c = Theme::color(r);
    QPalette p = w->palette();
    if (p.color(QPalette::WindowText) == c && p.color(QPalette::Text) == c) return;
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    w->setPalette(p);
  };
  if (following) {
    apply();
  } else {
    followPalette(w, apply);
  }
}

}  // namespace zelto
