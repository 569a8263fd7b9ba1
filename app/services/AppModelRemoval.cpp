// The removal and termination protocols.
#include "services/AppModelProtocols.hpp"

namespace zelto {

void AppModel::requestRemoval(const std::set<Uuid>&, bool) {}
void AppModel::performRemoval(const RemovalRequest&) {}
void AppModel::finishRemoval(const std::shared_ptr<Removal>&, PollOutcome) {}

void AppModel::prepareForTermination(std::function<void(std::optional<AppError>)>) {}
bool AppModel::isTerminationPending() const { return termination_ != nullptr; }
void AppModel::pokeTermination() {}
void AppModel::finishTermination(PollOutcome) {}
void AppModel::onListChanged() {}
void AppModel::pauseNewDuringTermination() {}

}  // namespace zelto
