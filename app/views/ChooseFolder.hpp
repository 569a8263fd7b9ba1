// How a view asks for a folder: the shell's folder dialog opened at `current`; `receive` runs
// later, only when the user chose one. Tests answer it themselves.
#pragma once

#include <functional>

#include "base/Url.hpp"

namespace zelto {

using ChooseFolder =
    std::function<void(const Url& current, std::function<void(const Url& chosen)> receive)>;

}  // namespace zelto
