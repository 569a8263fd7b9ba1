#include "components/Plurals.hpp"

#include <QCoreApplication>
#include <QTranslator>

namespace zelto::Plurals {

bool install(QCoreApplication& app) {
  // Owned by the application: it must outlive every text looked up through it.
  auto* translator = new QTranslator(&app);
  if (!translator->load(QStringLiteral(":/texts/zelto_en.qm"))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

}  // namespace zelto::Plurals
