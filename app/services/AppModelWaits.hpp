// The state of the model's two waits, shared by its source files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "services/AppModel.hpp"

namespace zelto {

struct AppModel::Removal {
  RemovalRequest request;
  Items items;  // the listed items of the request, in list order at the start
};

struct AppModel::Termination {
  std::set<Uuid> collected;  // stopped by this quit: re-queued at its end
  std::unique_ptr<Poll> poll;
  std::function<void(std::optional<AppError>)> done;
};

}  // namespace zelto
