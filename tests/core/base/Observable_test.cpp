/*
 * Checks when a change tracker tells its observers about a field assignment, and with what mask.
 * Each test builds a Thing, subscribes a callback to its tracker, assigns fields through that
 * tracker and compares what the callback recorded. Equality decides whether an assignment counts
 * as a change, and a batch gathers changes into one mask. The last two tests cover observers that
 * unsubscribe, subscribe, assign or outlive the sender while all this goes on.
 */
#include "base/Observable.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/TransferTypes.hpp"

namespace zelto {
namespace {

enum class F { rate, total, name, segments };

struct Thing {
  ChangeTracker<F> changes;
  double rate = 0;
  std::optional<int64_t> total;
  std::string name = "a";
  std::vector<SegmentSnapshot> segments{{0, 9, 5, true, 0}};
};

// The callback holds this, so a Recorder must not be copied or moved. sub is declared after masks
// and is therefore destroyed first, which ends the subscription while the vector still exists.
struct Recorder {
  std::vector<FieldMask> masks;
  Subscription sub;
  explicit Recorder(Thing& t)
      : sub(t.changes.changed.subscribe([this](FieldMask m) { masks.push_back(m); })) {}
};

TEST(Observable, EqualAssignmentNotifiesNobody) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(Thing&)> assign;
    bool notifies;
  };
  const Case cases[] = {
      {"same double", [](Thing& t) { t.changes.assign(t.rate, 0.0, F::rate); }, false},
      {"minus zero equals zero", [](Thing& t) { t.changes.assign(t.rate, -0.0, F::rate); }, false},
      {"other double", [](Thing& t) { t.changes.assign(t.rate, 1.5, F::rate); }, true},
      {"NaN", [nan](Thing& t) { t.changes.assign(t.rate, nan, F::rate); }, true},
      {"absent to absent",
       [](Thing& t) { t.changes.assign(t.total, std::optional<int64_t>{}, F::total); }, false},
      {"absent to 0",
       [](Thing& t) { t.changes.assign(t.total, std::optional<int64_t>{0}, F::total); }, true},
      {"same string", [](Thing& t) { t.changes.assign(t.name, std::string("a"), F::name); }, false},
      {"segments equal element by element",
       [](Thing& t) {
         t.changes.assign(t.segments, std::vector<SegmentSnapshot>{{0, 9, 5, true, 0}},
                          F::segments);
       },
       false},
      {"segments differing in one field",
       [](Thing& t) {
         t.changes.assign(t.segments, std::vector<SegmentSnapshot>{{0, 9, 5, true, 1}},
                          F::segments);
       },
       true},
  };
  for (const auto& c : cases) {
    // A new Thing for each case, because the cases count on the starting values: rate 0, total
    // absent, name "a".
    Thing t;
    Recorder r(t);
    c.assign(t);
    EXPECT_EQ(r.masks.size(), c.notifies ? 1u : 0u) << c.what;
  }
}

TEST(Observable, NaNNotifiesEveryTimeAndInPlaceChangesAlwaysNotify) {
  Thing t;
  Recorder r(t);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  t.changes.assign(t.rate, nan, F::rate);
  // NaN compares unequal even to itself, so storing it over itself still counts as a change and
  // gives a second rate mask.
  t.changes.assign(t.rate, nan, F::rate);
  EXPECT_TRUE(std::isnan(t.rate));
  t.changes.mark(F::segments);  // e.g. after appending in place
  EXPECT_EQ(r.masks,
            (std::vector<FieldMask>{fieldBit(F::rate), fieldBit(F::rate), fieldBit(F::segments)}));
}

TEST(Observable, BatchNotifiesOnceWithEveryChangedField) {
  Thing t;
  Recorder r(t);
  {
    auto outer = t.changes.batch();
    t.changes.assign(t.rate, 2.0, F::rate);
    {
      auto inner = t.changes.batch();
      t.changes.assign(t.name, std::string("b"), F::name);
      t.changes.assign(t.total, std::optional<int64_t>{}, F::total);  // equal: not marked
    }
    EXPECT_TRUE(r.masks.empty());  // only the outermost batch delivers
  }
  // One mask holds both bits; total went from absent to absent and adds none.
  EXPECT_EQ(r.masks, (std::vector<FieldMask>{fieldBit(F::rate) | fieldBit(F::name)}));
  {
    // rate is already 2.0, so this batch ends with nothing marked and must deliver no empty mask.
    auto quiet = t.changes.batch();
    t.changes.assign(t.rate, 2.0, F::rate);
  }
  EXPECT_EQ(r.masks.size(), 1u);
}

TEST(Observable, SubscriptionsAreRaiiAndDeliveryUsesASnapshot) {
  Thing t;
  std::vector<std::string> log;
  Subscription late;
  Subscription second;
  // The callback reaches second and late by reference: second is still empty here and is filled
  // below, before the first delivery.
  Subscription first = t.changes.changed.subscribe([&](FieldMask) {
    log.push_back("first");
    second.reset();  // unsubscribed during delivery: not called this time
    late = t.changes.changed.subscribe([&](FieldMask) { log.push_back("late"); });
  });
  second = t.changes.changed.subscribe([&](FieldMask) { log.push_back("second"); });
  t.changes.assign(t.rate, 1.0, F::rate);
  EXPECT_EQ(log, (std::vector<std::string>{"first"}));
  log.clear();
  // Were first still subscribed, the next delivery would log "first" again and replace late.
  first.reset();
  t.changes.assign(t.rate, 2.0, F::rate);
  EXPECT_EQ(log, (std::vector<std::string>{"late"}));
  EXPECT_EQ(t.changes.changed.subscriberCount(), 1u);
}

TEST(Observable, ObserverMayChangeTheSenderAndOutliveIt) {
  Subscription keep;
  {
    Thing t;
    std::vector<FieldMask> seen;
    keep = t.changes.changed.subscribe([&](FieldMask m) {
      seen.push_back(m);
      // The test on the rate bit ends the recursion: the nested assignment reports only name,
      // which assigns nothing more.
      if (m & fieldBit(F::rate)) t.changes.assign(t.name, std::string("from observer"), F::name);
    });
    t.changes.assign(t.rate, 3.0, F::rate);
    EXPECT_EQ(seen, (std::vector<FieldMask>{fieldBit(F::rate), fieldBit(F::name)}));
    EXPECT_EQ(t.name, "from observer");
  }
  keep.reset();  // the sender is gone: unsubscribing is harmless
}

}  // namespace
}  // namespace zelto
