// The component base: an owner that destroys what it owns, free
// notification, and the three component classes of the connection library,
// each of which runs its Initialize step once construction is complete.
// Every TIdComponent holds one use of the shared socket stack for its life.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IdGlobal.h"
#include "Rtl/RtlFormat.h"

enum TOperation { opInsert, opRemove };

class TComponent {
 public:
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  // Tells every component that asked for a free notification, destroys the
  // components this one still owns, then leaves its owner's list.
  virtual ~TComponent();

  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(static_cast<std::size_t>(index)); }

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  std::intptr_t Tag() const { return tag_; }
  void SetTag(std::intptr_t tag) { tag_ = tag; }
  bool Designing() const { return designing_; }
  void SetDesigning(bool designing) { designing_ = designing; }

  // Asks this component to tell `subscriber` (through its Notification with
  // opRemove) before this component is destroyed. The link is two-way, so a
  // subscriber destroyed first is simply forgotten.
  void FreeNotification(TComponent* subscriber);
  void RemoveFreeNotification(TComponent* subscriber);

 protected:
  explicit TComponent(TComponent* owner);

  // Receives opInsert/opRemove for owned components and opRemove from the
  // components this one subscribed to. The component being removed may be in
  // the middle of its destruction: compare its address, do not use it.
  virtual void Notification(TComponent* component, TOperation operation);

  // The notifying and owned-component half of destruction. Derived classes
  // that must outlast their owned components (to keep the shared stack
  // alive) run it early; it runs once.
  void Destroying();

 private:
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);
  void DropLink(TComponent* other);

  TComponent* owner_ = nullptr;
  std::vector<TComponent*> components_;
  std::vector<TComponent*> freeNotifies_;
  std::string name_;
  std::intptr_t tag_ = 0;
  bool designing_ = false;
  bool destroying_ = false;
};

// Creates components: construct, then run the virtual Initialize chain. A
// component without owner belongs to the caller; an owned one to its owner.
// Initialize failing destroys the half-made component before the failure
// travels on.
class TComponentFactory {
 public:
  template <class T>
  static std::unique_ptr<T> Make() {
    std::unique_ptr<T> component(new T(nullptr));
    component->Initialize();
    return component;
  }

  template <class T>
  static T* MakeOwned(TComponent& owner) {
    std::unique_ptr<T> component(new T(&owner));
    component->Initialize();
    return component.release();
  }
};

// Gives a component class its Create() (unowned) and Create(owner) (owned)
// and lets the factory reach its protected constructor.
#define VANTICK_COMPONENT_FACTORY(Class)                                                 \
 public:                                                                                \
  static std::unique_ptr<Class> Create() { return ::TComponentFactory::Make<Class>(); } \
  static Class* Create(TComponent& owner) {                                             \
    return ::TComponentFactory::MakeOwned<Class>(owner);                                \
  }                                                                                     \
                                                                                        \
 protected:                                                                             \
  friend class ::TComponentFactory

class TIdInitializerComponent : public TComponent {
 public:
  // Sets defaults once construction is complete; every override runs its
  // parent's step first.
  virtual void Initialize() {}
  bool InDesignMode() const { return Designing(); }

 protected:
  using TComponent::TComponent;
};

class TIdBaseComponent : public TIdInitializerComponent {
 protected:
  using TIdInitializerComponent::TIdInitializerComponent;
};

enum TIdStatus {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText,
  ftpTransfer,
  ftpReady,
  ftpAborted
};

enum TWorkMode { wmRead, wmWrite };

class TIdComponent;
using TNotifyEvent = std::function<void(TComponent* Sender)>;
using TIdStatusEvent =
    std::function<void(TComponent* ASender, TIdStatus AStatus, const std::string& AStatusText)>;
using TWorkBeginEvent =
    std::function<void(TComponent* ASender, TWorkMode AWorkMode, std::int64_t AWorkCountMax)>;
using TWorkEvent =
    std::function<void(TComponent* ASender, TWorkMode AWorkMode, std::int64_t AWorkCount)>;
using TWorkEndEvent = std::function<void(TComponent* ASender, TWorkMode AWorkMode)>;

class TIdComponent : public TIdBaseComponent {
  VANTICK_COMPONENT_FACTORY(TIdComponent);

 public:
  ~TIdComponent() override;
  void Initialize() override;

  TIdStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

  // Formats the status's text only when OnStatus is assigned. With no
  // arguments, a "%s" in the text becomes empty.
  void ReportStatus(TIdStatus status, FormatArgs args = {});

  virtual void ReportWorkBegin(TWorkMode mode, std::int64_t countMax);
  virtual void ReportWork(TWorkMode mode, std::int64_t count);
  virtual void ReportWorkEnd(TWorkMode mode);

  // When set, work notifications go to that component instead.
  TIdComponent* WorkForward() const { return workForward_; }
  void SetWorkForward(TIdComponent* target) { workForward_ = target; }

  struct WorkState {
    std::int64_t count = 0;
    std::int64_t max = 0;
    std::int32_t level = 0;
  };
  const WorkState& Work(TWorkMode mode) const { return work_[mode]; }

 protected:
  explicit TIdComponent(TComponent* owner) : TIdBaseComponent(owner) {}

 private:
  WorkState work_[2];
  TIdComponent* workForward_ = nullptr;
  bool holdsStackUse_ = false;
};

// The text of a status, unformatted.
std::string_view StatusText(TIdStatus status);

// The hook through which waits let an application process its own work.
// At most one exists per process.
class TIdAntiFreezeBase : public TIdBaseComponent {
 public:
  ~TIdAntiFreezeBase() override;
  void Initialize() override;

  bool Active() const { return active_; }
  void SetActive(bool active) { active_ = active; }
  bool ApplicationHasPriority() const { return applicationHasPriority_; }
  void SetApplicationHasPriority(bool value) { applicationHasPriority_ = value; }
  std::int32_t IdleTimeOut() const { return idleTimeOut_; }
  void SetIdleTimeOut(std::int32_t ms) { idleTimeOut_ = ms; }
  bool OnlyWhenIdle() const { return onlyWhenIdle_; }
  void SetOnlyWhenIdle(bool value) { onlyWhenIdle_ = value; }

  virtual void Pump() = 0;

 protected:
  using TIdBaseComponent::TIdBaseComponent;

 private:
  bool active_ = true;
  bool applicationHasPriority_ = true;
  std::int32_t idleTimeOut_ = 250;
  bool onlyWhenIdle_ = true;
};

extern TIdAntiFreezeBase* TheAntiFreeze;

// True when an anti-freeze exists, is active, and the caller is the main
// thread.
bool AntiFreezeInUse();
// Whether the thread that calls AntiFreezeProcess is waiting for nothing
// (Idle) or has work in hand (Busy).
enum class TIdCallerState { Idle, Busy };
// Whether the anti-freeze's OnlyWhenIdle setting holds for this call.
enum class TIdOnlyWhenIdle { Applies, Overridden };
// Lets the anti-freeze pump when it is in use, and the caller is idle, or
// OnlyWhenIdle is off or overridden.
void AntiFreezeProcess(TIdCallerState caller, TIdOnlyWhenIdle onlyWhenIdle);
