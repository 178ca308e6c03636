/*
 * Keeps a tree of components in which an owner deletes what it owns, and beside it two-way links
 * that tell components when a linked one goes. TIdComponent adds nested work counts per direction,
 * events to optional callbacks and a use of the shared stack. At the end, one process-wide
 * anti-freeze is registered, which AntiFreezeProcess pumps only from the main thread. Initialize
 * must follow construction, since both the stack use and that registration are made there.
 */
#include "IdComponent.h"

#include <algorithm>
#include <thread>

#include "IdException.h"
#include "IdResourceStrings.h"
#include "IdStack.h"

namespace texts = vantick::texts;

namespace {

// Static initialisation runs on the process's main thread.
const std::thread::id gMainThreadId = std::this_thread::get_id();

void Erase(std::vector<TComponent*>& list, TComponent* item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

TIdAntiFreezeBase* TheAntiFreeze = nullptr;

// ---- TComponent ----

TComponent::TComponent(TComponent* owner) {
  if (owner != nullptr) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  Destroying();
  if (owner_ != nullptr) owner_->RemoveComponent(this);
}

void TComponent::Destroying() {
  if (destroying_) return;
  destroying_ = true;
  // Everyone who asked is told first, while the links are still intact.
  while (!freeNotifies_.empty()) {
    TComponent* other = freeNotifies_.back();
    // The link is cut on both sides before the call, so the other component may change these lists
    // inside its Notification; the loop reads back() afresh each round.
    freeNotifies_.pop_back();
    Erase(other->freeNotifies_, this);
    other->Notification(this, opRemove);
  }
  while (!components_.empty()) {
    delete components_.back();  // leaves components_ through RemoveComponent
  }
}

void TComponent::InsertComponent(TComponent* component) {
  components_.push_back(component);
  component->owner_ = this;
  // This runs from the new component's base constructor, so an override gets an object whose
  // derived parts are not built yet.
  Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  Notification(component, opRemove);
  Erase(components_, component);
  component->owner_ = nullptr;
}

void TComponent::FreeNotification(TComponent* subscriber) {
  if (subscriber == nullptr || subscriber == this) return;
  // Each side is searched first, so asking twice still leaves one entry per side. As Destroying
  // walks this same list, the subscriber's own end also sends opRemove to this component.
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), subscriber) == freeNotifies_.end()) {
    freeNotifies_.push_back(subscriber);
  }
  if (std::find(subscriber->freeNotifies_.begin(), subscriber->freeNotifies_.end(), this) ==
      subscriber->freeNotifies_.end()) {
    subscriber->freeNotifies_.push_back(this);
  }
}

void TComponent::RemoveFreeNotification(TComponent* subscriber) {
  if (subscriber == nullptr) return;
  DropLink(subscriber);
}

// Removes the whole link, even when both components had asked for it, because the lists do not
// record who asked.
void TComponent::DropLink(TComponent* other) {
  Erase(freeNotifies_, other);
  Erase(other->freeNotifies_, this);
}

void TComponent::Notification(TComponent*, TOperation) {}

// ---- TIdComponent ----

TIdComponent::~TIdComponent() {
  // Owned components hold stack uses of their own; they go before this
  // component gives its use back, so the stack outlives them all.
  Destroying();
  if (holdsStackUse_) ReleaseStack();
}

void TIdComponent::Initialize() {
  TIdBaseComponent::Initialize();
  AcquireStack();
  // Set only after AcquireStack returns, so if that throws, the destructor does not release a use
  // that was never taken.
  holdsStackUse_ = true;
}

std::string_view StatusText(TIdStatus status) {
  switch (status) {
    case hsResolving: return texts::RSStatusResolving;
    case hsConnecting: return texts::RSStatusConnecting;
    case hsConnected: return texts::RSStatusConnected;
    case hsDisconnecting: return texts::RSStatusDisconnecting;
    case hsDisconnected: return texts::RSStatusDisconnected;
    case hsStatusText:
    case ftpTransfer:
    case ftpReady:
    case ftpAborted: return texts::RSStatusText;
  }
  return texts::RSStatusText;
}

void TIdComponent::ReportStatus(TIdStatus status, FormatArgs args) {
  if (!OnStatus) return;
  const std::string text = args.size() == 0 ? FormatText(StatusText(status), {""})
                                            : FormatText(StatusText(status), args);
  OnStatus(this, status, text);
}

void TIdComponent::ReportWorkBegin(TWorkMode mode, std::int64_t countMax) {
  if (workForward_ != nullptr) {
    workForward_->ReportWorkBegin(mode, countMax);
    return;
  }
  WorkState& state = work_[mode];
  // Only the outermost begin sets the maximum and raises the event. A begin with 100, then one
  // with 40, leaves level 2 and max 100; the first end drops to level 1 in silence, the second
  // raises OnWorkEnd.
  if (++state.level == 1) {
    state.max = countMax;
    state.count = 0;
    if (OnWorkBegin) OnWorkBegin(this, mode, countMax);
  }
}

void TIdComponent::ReportWork(TWorkMode mode, std::int64_t count) {
  if (workForward_ != nullptr) {
    workForward_->ReportWork(mode, count);
    return;
  }
  WorkState& state = work_[mode];
  if (state.level > 0) {
    // OnWork gets the running total, not the step: reports of 30 and 20 arrive as 30 and 50.
    state.count += count;
    if (OnWork) OnWork(this, mode, state.count);
  }
}

void TIdComponent::ReportWorkEnd(TWorkMode mode) {
  if (workForward_ != nullptr) {
    workForward_->ReportWorkEnd(mode);
    return;
  }
  WorkState& state = work_[mode];
  if (state.level == 1 && OnWorkEnd) OnWorkEnd(this, mode);
  --state.level;
}

// ---- anti-freeze ----

TIdAntiFreezeBase::~TIdAntiFreezeBase() {
  // An anti-freeze that Initialize turned down is destroyed without having registered; the check
  // keeps it from clearing the first one's entry.
  if (TheAntiFreeze == this) TheAntiFreeze = nullptr;
}

void TIdAntiFreezeBase::Initialize() {
  TIdBaseComponent::Initialize();
  if (!InDesignMode()) {
    if (TheAntiFreeze != nullptr) {
      EIdException::RaiseWithMessage(std::string(texts::RSOnlyOneAntiFreeze));
    }
    TheAntiFreeze = this;
  }
}

bool AntiFreezeInUse() {
  return TheAntiFreeze != nullptr && std::this_thread::get_id() == gMainThreadId &&
         TheAntiFreeze->Active();
}

void AntiFreezeProcess(TIdCallerState caller, TIdOnlyWhenIdle onlyWhenIdle) {
  // With OnlyWhenIdle on, a Busy caller pumps only by passing Overridden.
  if (AntiFreezeInUse() && (caller == TIdCallerState::Idle || !TheAntiFreeze->OnlyWhenIdle() ||
                            onlyWhenIdle == TIdOnlyWhenIdle::Overridden)) {
    TheAntiFreeze->Pump();
  }
}
