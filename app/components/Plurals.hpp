// Counts in texts read as English does for one ("1 download", not "1 downloads"): the texts
// that carry a count use Qt's plural forms, resolved by an English translation of just those.
#pragma once

class QCoreApplication;

namespace zelto::Plurals {

// Installs the translation into the application; false when it could not be loaded.
bool install(QCoreApplication& app);

}  // namespace zelto::Plurals
