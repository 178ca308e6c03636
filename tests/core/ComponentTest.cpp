/*
 * Checks the component base class against a fake stack: initialization order, ownership, removal
 * notices, status texts, work counting and the single anti-freeze object. Small component
 * subclasses leave traces that the tests compare with exact expected sequences. Those traces are
 * partly process-wide: a global order list, a static destructor count and the fake stack's own
 * counters. The fixture therefore clears the first two before a test body runs, and checks
 * afterwards that no component still holds a use of the shared stack. Tests destroy components
 * explicitly with reset() or an inner scope when the effect of destruction is what they measure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeStack.h"
#include "IdComponent.h"
#include "IdException.h"
#include "IdStack.h"

namespace {

// Appended to by the Initialize overrides below. It outlives a single test, so SetUp must clear it
// or the exact comparison would also see entries from earlier tests.
std::vector<std::string> gInitializeOrder;

// The constructor is protected, so tests obtain instances through Create, which is the path that
// also runs Initialize. Constructing directly would leave the order list empty.
class LevelOne : public TIdComponent {
  VANTICK_COMPONENT_FACTORY(LevelOne);

 public:
  void Initialize() override {
    TIdComponent::Initialize();
    gInitializeOrder.push_back("one");
  }

 protected:
  explicit LevelOne(TComponent* owner) : TIdComponent(owner) {}
};

class LevelTwo : public LevelOne {
  VANTICK_COMPONENT_FACTORY(LevelTwo);

 public:
  void Initialize() override {
    // The base call comes before the push; swapping the two would log "two" ahead of "one".
    LevelOne::Initialize();
    gInitializeOrder.push_back("two");
  }

 protected:
  explicit LevelTwo(TComponent* owner) : LevelOne(owner) {}
};

class LevelThree : public LevelTwo {
  VANTICK_COMPONENT_FACTORY(LevelThree);

 public:
  void Initialize() override {
    LevelTwo::Initialize();
    gInitializeOrder.push_back("three");
    // Virtual dispatch works here: construction is complete.
    gInitializeOrder.push_back(Describe());
  }
  virtual std::string Describe() const { return "dispatched"; }
  ~LevelThree() override { ++destroyed; }
  // Counts destructor runs across all instances, so it can still be read once the objects are
  // gone. SetUp sets it back to zero.
  static inline int destroyed = 0;

 protected:
  explicit LevelThree(TComponent* owner) : LevelTwo(owner) {}
};

// Records the removal notices it receives and forgets its reference then.
class Watcher : public TIdComponent {
  VANTICK_COMPONENT_FACTORY(Watcher);

 public:
  TComponent* watched = nullptr;
  std::vector<TComponent*> removed;

  // Stores a plain pointer without taking ownership and subscribes to the other component's
  // removal. The argument must not be null, since it is dereferenced. A second call replaces the
  // stored pointer but does not withdraw the earlier subscription.
  void Watch(TComponent* other) {
    watched = other;
    other->FreeNotification(this);
  }

 protected:
  explicit Watcher(TComponent* owner) : TIdComponent(owner) {}
  // Records the address of whichever component is being removed, but clears the reference only
  // when it is the watched one. The pointer is stored and compared, not dereferenced, because its
  // object is on the way out.
  void Notification(TComponent* component, TOperation operation) override {
    TIdComponent::Notification(component, operation);
    if (operation == opRemove) {
      removed.push_back(component);
      if (component == watched) watched = nullptr;
    }
  }
};

// Replaces pumping with a counter, so a test can tell from the number alone which
// AntiFreezeProcess calls got through.
class CountingAntiFreeze : public TIdAntiFreezeBase {
  VANTICK_COMPONENT_FACTORY(CountingAntiFreeze);

 public:
  void Pump() override { ++pumps; }
  int pumps = 0;

 protected:
  explicit CountingAntiFreeze(TComponent* owner) : TIdAntiFreezeBase(owner) {}
};

class ComponentBase : public ::testing::Test {
 protected:
  void SetUp() override {
    gInitializeOrder.clear();
    LevelThree::destroyed = 0;
  }
  // Runs after the test body has returned and its local components are destroyed, but before
  // fakeClass_ goes, so the user count is read while the fake is still in place.
  void TearDown() override { EXPECT_EQ(SharedStackUsers(), 0u) << "a stack use was not given back"; }
  ScopedFakeStackClass fakeClass_;
};

TEST_F(ComponentBase, InitializeRunsInnermostFirstAfterConstruction) {
  auto component = LevelThree::Create();
  EXPECT_EQ(gInitializeOrder, (std::vector<std::string>{"one", "two", "three", "dispatched"}));
}

TEST_F(ComponentBase, FirstComponentCreatesTheStackAndLastDestroysIt) {
  auto first = LevelOne::Create();
  EXPECT_EQ(FakeStack::constructed, 1);
  EXPECT_EQ(SharedStackUsers(), 1u);
  auto second = LevelOne::Create();
  EXPECT_EQ(FakeStack::constructed, 1);
  EXPECT_EQ(SharedStackUsers(), 2u);
  // Users drop from two to one here, so the stack must survive; only the second reset brings the
  // count to zero and destroys it.
  first.reset();
  EXPECT_EQ(FakeStack::destroyed, 0);
  second.reset();
  EXPECT_EQ(FakeStack::destroyed, 1);
  EXPECT_EQ(SharedStack, nullptr);
}

TEST_F(ComponentBase, FailedStackStartLeavesNoComponentBehind) {
  FakeStack::failNextConstruction = true;
  EXPECT_THROW(LevelThree::Create(), EIdStackInitializationFailed);
  // A destructor runs only for an object whose constructor finished, so a count of one shows that
  // the failure came after construction and that the finished object was then cleaned up.
  EXPECT_EQ(LevelThree::destroyed, 1);
  EXPECT_EQ(SharedStackUsers(), 0u);
}

TEST_F(ComponentBase, OwnerDestroysWhatItStillOwns) {
  auto owner = LevelOne::Create();
  // Passing an owner yields a plain pointer that the owner will delete. The test must not delete
  // it as well, unless it does so while the owner is alive, as with the second one.
  LevelThree* owned = LevelThree::Create(*owner);
  LevelThree* deleted = LevelThree::Create(*owner);
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owned->Owner(), owner.get());
  delete deleted;  // leaves the owner's list
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(SharedStackUsers(), 2u);
  owner.reset();
  // One destruction comes from the explicit delete and one from the owner. A count of three would
  // mean the owner deleted the already removed child again.
  EXPECT_EQ(LevelThree::destroyed, 2);
}

TEST_F(ComponentBase, FreeNotificationClearsReferencesEitherWay) {
  auto watcher = Watcher::Create();
  auto watched = LevelOne::Create();
  watcher->Watch(watched.get());
  // Taken before the reset, after which get() would return null. It serves only for comparison.
  TComponent* address = watched.get();
  watched.reset();
  EXPECT_EQ(watcher->watched, nullptr);
  EXPECT_EQ(watcher->removed, (std::vector<TComponent*>{address}));

  // The watcher going first must not leave a dangling subscription.
  auto other = LevelOne::Create();
  watcher->Watch(other.get());
  watcher.reset();
  EXPECT_NO_THROW(other.reset());
}

TEST_F(ComponentBase, RemovedFreeNotificationIsNotDelivered) {
  auto watcher = Watcher::Create();
  auto watched = LevelOne::Create();
  watcher->Watch(watched.get());
  watched->RemoveFreeNotification(watcher.get());
  watched.reset();
  EXPECT_TRUE(watcher->removed.empty());
}

TEST_F(ComponentBase, NameTagAndDesigning) {
  auto component = LevelOne::Create();
  component->SetName("client");
  component->SetTag(42);
  EXPECT_EQ(component->Name(), "client");
  EXPECT_EQ(component->Tag(), 42);
  EXPECT_FALSE(component->InDesignMode());
  component->SetDesigning(true);
  EXPECT_TRUE(component->InDesignMode());
}

// One row of the table below. Empty args selects the ReportStatus call without an argument list;
// otherwise only the first element is passed.
struct StatusCase {
  TIdStatus status;
  std::vector<std::string> args;
  std::string delivered;
};

TEST_F(ComponentBase, StatusTexts) {
  auto component = LevelOne::Create();
  std::vector<std::string> seen;
  component->OnStatus = [&](TComponent* sender, TIdStatus, const std::string& text) {
    EXPECT_EQ(sender, component.get());
    seen.push_back(text);
  };
  const std::vector<StatusCase> cases = {
      {hsStatusText, {}, ""},
      {hsStatusText, {"abc"}, "abc"},
      {hsConnected, {"ignored.host"}, "Connected."},
      {hsResolving, {"example.test"}, "Resolving hostname example.test."},
      {hsConnecting, {"127.0.0.1"}, "Connecting to 127.0.0.1."},
      {hsDisconnecting, {}, "Disconnecting."},
      {hsDisconnected, {}, "Disconnected."},
      {ftpAborted, {"x"}, "x"},
  };
  for (const auto& c : cases) {
    seen.clear();
    if (c.args.empty()) {
      component->ReportStatus(c.status);
    } else {
      component->ReportStatus(c.status, {c.args[0]});
    }
    // Stops the test if nothing was delivered, since seen[0] would then read past the end of an
    // empty vector.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.delivered) << "status " << c.status;
  }
}

TEST_F(ComponentBase, NoStatusHandlerMeansNoFormatting) {
  auto component = LevelOne::Create();
  // A status whose text needs an argument would fail to format without one;
  // with no handler, nothing is formatted, so nothing fails.
  EXPECT_NO_THROW(component->ReportStatus(hsResolving, {}));
  component->OnStatus = [](TComponent*, TIdStatus, const std::string&) {};
  EXPECT_NO_THROW(component->ReportStatus(hsResolving, {}));
}

TEST_F(ComponentBase, NestedWorkGivesOneBeginAndOneEnd) {
  auto component = LevelOne::Create();
  std::vector<std::string> events;
  component->OnWorkBegin = [&](TComponent*, TWorkMode, std::int64_t max) {
    events.push_back("begin " + std::to_string(max));
  };
  component->OnWork = [&](TComponent*, TWorkMode, std::int64_t count) {
    events.push_back("work " + std::to_string(count));
  };
  component->OnWorkEnd = [&](TComponent*, TWorkMode) { events.push_back("end"); };

  component->ReportWork(wmRead, 5);  // level 0: nothing
  component->ReportWorkBegin(wmRead, 100);
  // The nested begin raises the level to 2 without an event, so its 999 is not reported. The
  // counts add up to 10 and then 25, without the 5 sent at level 0. The first end returns to level
  // 1 silently, and the second reaches 0 and fires "end".
  component->ReportWorkBegin(wmRead, 999);
  component->ReportWork(wmRead, 10);
  component->ReportWork(wmRead, 15);
  component->ReportWorkEnd(wmRead);
  EXPECT_EQ(component->Work(wmRead).level, 1);
  component->ReportWorkEnd(wmRead);
  EXPECT_EQ(events, (std::vector<std::string>{"begin 100", "work 10", "work 25", "end"}));
  EXPECT_EQ(component->Work(wmRead).level, 0);
  EXPECT_EQ(component->Work(wmWrite).level, 0);
}

TEST_F(ComponentBase, WorkForwardingLeavesOwnStateAlone) {
  auto source = LevelOne::Create();
  auto target = LevelOne::Create();
  std::vector<TComponent*> senders;
  target->OnWorkBegin = [&](TComponent* sender, TWorkMode, std::int64_t) { senders.push_back(sender); };
  target->OnWork = [&](TComponent* sender, TWorkMode, std::int64_t) { senders.push_back(sender); };
  bool sourceEventFired = false;
  source->OnWorkBegin = [&](TComponent*, TWorkMode, std::int64_t) { sourceEventFired = true; };
  source->SetWorkForward(target.get());

  source->ReportWorkBegin(wmWrite, 10);
  source->ReportWork(wmWrite, 3);
  EXPECT_EQ(source->Work(wmWrite).level, 0);
  EXPECT_EQ(target->Work(wmWrite).level, 1);
  EXPECT_EQ(target->Work(wmWrite).count, 3);
  EXPECT_FALSE(sourceEventFired);
  // Both events name the target as sender, not the source where the work was reported.
  EXPECT_EQ(senders, (std::vector<TComponent*>{target.get(), target.get()}));
}

TEST_F(ComponentBase, OneAntiFreezePerProcessAndItsHook) {
  EXPECT_FALSE(AntiFreezeInUse());
  {
    auto antiFreeze = CountingAntiFreeze::Create();
    EXPECT_EQ(TheAntiFreeze, antiFreeze.get());
    EXPECT_EQ(antiFreeze->IdleTimeOut(), 250);
    EXPECT_TRUE(antiFreeze->Active());
    EXPECT_TRUE(antiFreeze->OnlyWhenIdle());
    try {
      CountingAntiFreeze::Create();
      FAIL() << "a second anti-freeze was accepted";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), "Only one TIdAntiFreeze can exist per application.");
    }
    // The rejected second instance must not have cleared or replaced the registered one.
    EXPECT_EQ(TheAntiFreeze, antiFreeze.get());

    EXPECT_TRUE(AntiFreezeInUse());
    AntiFreezeProcess(TIdCallerState::Idle, TIdOnlyWhenIdle::Applies);
    AntiFreezeProcess(TIdCallerState::Busy, TIdOnlyWhenIdle::Applies);  // not idle, only-when-idle: no pump
    AntiFreezeProcess(TIdCallerState::Busy, TIdOnlyWhenIdle::Overridden);
    // Two of the three calls pump: the idle one, and the busy one that overrides the
    // only-when-idle setting.
    EXPECT_EQ(antiFreeze->pumps, 2);
    antiFreeze->SetOnlyWhenIdle(false);
    AntiFreezeProcess(TIdCallerState::Busy, TIdOnlyWhenIdle::Applies);
    EXPECT_EQ(antiFreeze->pumps, 3);

    antiFreeze->SetActive(false);
    EXPECT_FALSE(AntiFreezeInUse());
    // Being inactive outranks both arguments: even an idle caller with the override leaves the
    // count at 3.
    AntiFreezeProcess(TIdCallerState::Idle, TIdOnlyWhenIdle::Overridden);
    EXPECT_EQ(antiFreeze->pumps, 3);
  }
  EXPECT_EQ(TheAntiFreeze, nullptr);
  EXPECT_EQ(SharedStackUsers(), 0u);  // the anti-freeze holds no stack use
}

}  // namespace
