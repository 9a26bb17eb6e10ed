/*
 * Keeps two chains of tool runs apart on the shared flags choices_pending and choices_saving. A
 * load goes from RefreshChoices to LoadFinished; a switch goes from Change through
 * FlushServiceChanges to SaveFinished, which flushes again until the queue is empty. After the
 * last save either the quit continues, or a needed read-back and a network check follow. State
 * changes are followed by hooks_.update_desktop, through which the owner can call UpdatePanel.
 */
#include "cmd/TovikProxyMenu/choices/choice_cycle.h"

#include <algorithm>

#include "cmd/TovikProxyMenu/l10n/localize.h"

namespace tovik::menu {
namespace {

Moment Now() { return std::chrono::system_clock::now(); }

// The decoded list when the run printed one and reported nothing.
std::optional<std::vector<AccelerationChoice>> DecodedList(const ToolResult& result) {
  if (result.message || !result.data) return std::nullopt;
  auto choices = DecodeAccelerationChoices(*result.data);
  if (!choices) return std::nullopt;
  return std::move(*choices);
}

// An answer without a message that still could not be used counts as an invalid response.
std::string Reason(const ToolResult& result) {
  return result.message ? L(*result.message) : L("无效响应");
}

// Builds the single list argument of a save: c1 and c2 become "c1,c2", and no IDs give an empty
// text.
std::string Joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ",") + id;
  return text;
}

}  // namespace

ChoiceCycle::ChoiceCycle(ControllerState& state, Hooks hooks)
    : state_(state), hooks_(std::move(hooks)) {}

bool ChoiceCycle::AccountActive() const {
  return state_.last_status && state_.last_status->subscription &&
         state_.last_status->subscription->active;
}

bool ChoiceCycle::Editable() const { return state_.backend_available && !state_.quit_requested; }

// A save error hides later notices, even that of a successful read-back or of the next queued
// save, until Change clears it.
const std::string& ChoiceCycle::Message() const {
  return save_error_.empty() ? notice_ : save_error_;
}

void ChoiceCycle::RefreshChoices() {
  if (state_.choices_pending || state_.choices_saving || !pending_services_.empty() ||
      !hooks_.choices_item_shown() || !AccountActive()) {
    return;
  }
  state_.choices_pending = true;
  // The answer carries the revision it was asked at. If a switch moves revision_ from 4 to 5
  // meanwhile, LoadFinished sees 4 and discards the list.
  const std::uint64_t revision = revision_;
  notice_ = L(state_.choices.empty() ? "正在读取加速服务…" : "正在更新服务列表…");
  hooks_.update_desktop();
  hooks_.run({"acceleration"},
             Guarded([this, revision](ToolResult result) { LoadFinished(revision, result); }));
}

void ChoiceCycle::ShowChoicesPanel() {
  hooks_.show_websites();
  RefreshChoices();
}

void ChoiceCycle::LoadFinished(std::uint64_t revision, const ToolResult& result) {
  // Cleared before any return, since RefreshChoices refuses to start while it is set, including
  // the repeat started below.
  state_.choices_pending = false;
  if (state_.quit_requested) return;
  const bool changes_waiting = state_.choices_saving || !pending_services_.empty();
  if (revision != revision_ || changes_waiting) {
    // The answer may predate a switch change: read the list again once saving is over.
    hooks_.update_desktop();
    // With a save still to come, the repeat is left to SaveFinished. If the change was already
    // saved during the load, only the revision differs and the list is read again at once.
    if (changes_waiting) {
      readback_needed_ = true;
    } else {
      RefreshChoices();
    }
    return;
  }
  // Set for a failed load too, which keeps the previous list and choices_loaded as they were.
  state_.choices_last_loaded = Now();
  if (auto choices = DecodedList(result)) {
    state_.choices = std::move(*choices);
    state_.choices_loaded = true;
    notice_.clear();
  } else {
    notice_ = LF("获取失败：%@", {Reason(result)});
  }
  hooks_.update_desktop();
}

void ChoiceCycle::Change(const AccelerationService& service, bool on) {
  if (state_.quit_requested || !state_.backend_available || !AccountActive()) return;
  // Raised before the save starts, so a load already under way is recognised as outdated.
  ++revision_;
  save_error_.clear();
  pending_services_[service.id] = on;
  hooks_.update_desktop();
  FlushServiceChanges();
}

std::vector<std::string> ChoiceCycle::SaveItems(const std::vector<AccelerationService>& services,
                                                const AccelerationService& service, bool on) const {
  std::vector<std::string> items;
  for (const AccelerationChoice& rule : service.rules) items.push_back(rule.id);
  // The shared sign-in hosts stay on while any other service is still in use.
  const bool another_in_use = std::ranges::any_of(services, [&](const AccelerationService& s) {
    // In use means fully or partly on in the current list and not queued to go off. A service
    // merely queued to go on does not count until its own save has changed the list.
    if (s.id == service.id || !(s.Selected() || s.Mixed())) return false;
    auto pending = pending_services_.find(s.id);
    return pending == pending_services_.end() || pending->second;
  });
  // Switching on sends the shared hosts along whatever the others do; switching off includes them
  // only for the last service in use.
  if (on || !another_in_use) {
    const auto& shared = AccelerationService::SharedDomains();
    for (const AccelerationChoice& choice : state_.choices) {
      if (shared.contains(choice.value)) items.push_back(choice.id);
    }
  }
  return items;
}

void ChoiceCycle::FlushServiceChanges() {
  while (!state_.choices_saving && !pending_services_.empty()) {
    // The map is ordered by service ID, so the first entry is the next to save.
    const auto [service_id, on] = *pending_services_.begin();
    // Grouped anew for each change, because the previous save may have replaced state_.choices.
    const std::vector<AccelerationService> services = AccelerationService::Group(state_.choices);
    auto service = std::ranges::find(services, service_id, &AccelerationService::id);
    if (service == services.end()) {
      // The service has left the list: its change is dropped without a message.
      pending_services_.erase(service_id);
      hooks_.update_desktop();
      continue;
    }
    // Ends the loop after one started run. The entry stays queued until SaveFinished, so the page
    // shows it as pending and no load starts meanwhile.
    state_.choices_saving = true;
    notice_ = L("正在保存…");
    hooks_.update_desktop();
    hooks_.run({"set-accelerations", Joined(SaveItems(services, *service, on)), on ? "on" : "off"},
               Guarded([this, id = service_id](ToolResult result) { SaveFinished(id, result); }));
  }
}

void ChoiceCycle::SaveFinished(const std::string& service_id, const ToolResult& result) {
  state_.choices_saving = false;
  pending_services_.erase(service_id);
  if (auto choices = DecodedList(result)) {
    state_.choices = std::move(*choices);
    state_.choices_last_loaded = Now();
    notice_ = L("已保存，新连接生效。");
  } else {
    // The failed change is not queued again; reading the list back shows what the tool really
    // holds.
    readback_needed_ = true;
    save_error_ = LF("保存失败：%@", {Reason(result)});
  }
  hooks_.update_desktop();
  // The queue comes before the quit, so changes accepted earlier are still saved, and the network
  // check runs once after the last save rather than after each.
  if (!pending_services_.empty()) {
    FlushServiceChanges();
  } else if (state_.quit_requested) {
    hooks_.continue_quit_if_ready();
  } else {
    if (readback_needed_) {
      readback_needed_ = false;
      RefreshChoices();
    }
    hooks_.refresh_network(false);
  }
}

ServicesPanel* ChoiceCycle::CreatePanel() {
  // panel_ is a QPointer, so it is also null after the widget was destroyed elsewhere, and a new
  // page is then made.
  if (panel_ != nullptr) return panel_;
  panel_ = new ServicesPanel();
  panel_->refresh = Guarded([this] { RefreshChoices(); });
  panel_->change =
      Guarded([this](const AccelerationService& service, bool on) { Change(service, on); });
  panel_->activate = Guarded([this] { hooks_.show_subscription(); });
  hooks_.update_desktop();
  return panel_;
}

void ChoiceCycle::DropPanel() {
  if (panel_ != nullptr) panel_->deleteLater();
  // The old widget lives until its deferred delete is handled. Clearing the pointer now keeps
  // CreatePanel from returning it.
  panel_ = nullptr;
}

void ChoiceCycle::UpdatePanel(bool activated) {
  if (panel_ == nullptr) return;
  panel_->Update(state_.choices, state_.choices_pending, pending_services_, Message(), activated,
                 Editable());
}

}  // namespace tovik::menu
