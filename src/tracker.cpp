#include "tracker.h"

#include <algorithm>
#include <mutex>

namespace cutledger {

Tracker::Tracker(std::shared_ptr<TallySource> source, const Config& config,
                 std::shared_ptr<Clock> clock, std::shared_ptr<CutLog> cuts)
    : source_(std::move(source)), clock_(std::move(clock)), cuts_(std::move(cuts)) {
  static const std::vector<CameraConfig> kNone;
  for (const auto& cam : config.Cameras ? *config.Cameras : kNone) {
    // A repeated ID keeps its first entry so the table and the order agree.
    if (cameras_.contains(cam.ID)) continue;
    auto state = std::make_shared<cameraState>();
    state->ID = cam.ID;
    state->Name = cam.Name;
    cameras_[cam.ID] = state;
    cameraOrder_.push_back(cam.ID);
  }
  if (source_) source_->SetOnChange([this](const TallyPicture& p) { Apply(p); }, this);
}

Tracker::~Tracker() {
  if (auto source = Source()) source->ReleaseOnChange(this);
}

std::shared_ptr<Tracker> NewTracker(std::shared_ptr<TallySource> source, const Config& config) {
  auto cuts = std::make_shared<CutLog>(config.OutputDir);
  cuts->StartWriter();
  return std::make_shared<Tracker>(std::move(source), config, DefaultClock(), std::move(cuts));
}

std::set<int64_t> Tracker::liveSources(const std::vector<int64_t>& inputs) const {
  std::set<int64_t> live;
  for (int64_t input : inputs) {
    if (cameras_.contains(input)) live.insert(input);
  }
  return live;
}

bool Tracker::sameActiveSources(const std::set<int64_t>& current) const {
  return current == lastActiveSources_;
}

bool Tracker::hasNewSources(const std::set<int64_t>& current) const {
  return std::ranges::any_of(current, [&](int64_t id) { return !lastActiveSources_.contains(id); });
}

void Tracker::Apply(const TallyPicture& picture) {
  bool changedNow;
  {
    std::unique_lock lock(mu_);
    picture_ = picture;
    changedNow = applyLocked(picture_);
  }
  // Listeners are told without the tracker's lock; the cut log's own writer
  // puts recorded lines on disk, so readers of the figures never wait for it.
  if (changedNow) tellListeners();
}

// After an edit of the cameras: the last picture again, so that what is on
// air is found under the cameras as they now are.
void Tracker::reapply() {
  bool changedNow;
  {
    std::unique_lock lock(mu_);
    changedNow = applyLocked(picture_);
  }
  if (changedNow) tellListeners();
}

void Tracker::changed() { version_.fetch_add(1, std::memory_order_release); }

void Tracker::tellListeners() {
  std::lock_guard lock(listenersMu_);
  for (const auto& [handle, listener] : listeners_) listener();
}

int Tracker::AddListener(std::function<void()> listener) {
  std::lock_guard lock(listenersMu_);
  listeners_.emplace_back(nextListener_, std::move(listener));
  return nextListener_++;
}

void Tracker::RemoveListener(int handle) {
  std::lock_guard lock(listenersMu_);
  std::erase_if(listeners_, [&](const auto& entry) { return entry.first == handle; });
}

void Tracker::recordChange(const TimePoint& now, int64_t program, const std::set<int64_t>& live,
                           bool inTransition) {
  if (!cuts_) return;
  CutEvent event;
  event.time = now.wall;
  event.program = program;
  event.live.assign(live.begin(), live.end());
  for (int64_t id : live) event.cameras.push_back(cameras_.at(id)->Name);
  // The switcher may report the end of a mix and the new program together;
  // the change that ends a transition still belongs to it.
  event.mix = inTransition || (initialized_ && program != lastSource_ && transitionSeen_);
  transitionSeen_ = inTransition;
  cuts_->Record(std::move(event));
}

// Apply's work under the lock; true when Version grew.
bool Tracker::applyLocked(const TallyPicture& picture) {
  if (!source_) return false;
  // A lost link freezes the counts on the last picture: the cameras on air
  // keep their time, and a reconnect to the same picture is no cut.
  bool connected = picture.program && picture.connected;
  bool changedNow = false;
  if (connected != connected_) {
    connected_ = connected;
    changedNow = true;
  }
  if (connected) {
    std::set<int64_t> current = liveSources(picture.live);
    if (!initialized_) {
      initialize(*picture.program, std::move(current), picture.inTransition);
      changedNow = true;
    } else if (resumed_) {
      resumeWith(*picture.program, std::move(current), picture.inTransition);
      changedNow = true;
    } else if (*picture.program != lastSource_ || !sameActiveSources(current)) {
      applyChange(*picture.program, std::move(current), picture.inTransition);
      changedNow = true;
    }
  }
  if (changedNow) changed();
  return changedNow;
}

// The first picture after a resumed session's gap: recorded whatever it is,
// its cameras on air from now, a cut when it differs from the last picture
// before the gap.
void Tracker::resumeWith(int64_t program, std::set<int64_t> current, bool inTransition) {
  resumed_ = false;
  TimePoint now = clock_->Now();
  recordChange(now, program, current, inTransition);
  if (program != lastSource_ || hasNewSources(current)) {
    if (!sessionStarted_) {
      sessionStart_ = now;
      sessionStarted_ = true;
    }
    ++totalCuts_;
  }
  for (int64_t id : current) {
    auto& cam = *cameras_.at(id);
    if (!lastActiveSources_.contains(id)) ++cam.CutCount;
    cam.IsLive = true;
    cam.LiveSince = now;
  }
  lastSource_ = program;
  lastActiveSources_ = std::move(current);
}

void Tracker::Resume(const ReplayedSession& session, const TimePoint& now) {
  std::unique_lock lock(mu_);
  for (auto& [id, cam] : cameras_) {
    auto it = session.Cameras.find(id);
    cam->CutCount = it == session.Cameras.end() ? 0 : it->second.CutCount;
    cam->OnAirTotal = it == session.Cameras.end() ? Duration{0} : it->second.OnAir;
    cam->IsLive = false;
  }
  totalCuts_ = session.TotalCuts;
  initialized_ = session.Initialized;
  sessionStarted_ = session.SessionStarted;
  if (sessionStarted_) {
    sessionStart_ = {session.SessionStart,
                     now.mono - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    now.wall - session.SessionStart),
                     true};
  }
  lastSource_ = session.LastProgram;
  lastActiveSources_.clear();
  for (int64_t id : session.LastLive) {
    if (cameras_.contains(id)) lastActiveSources_.insert(id);
  }
  transitionSeen_ = false;
  resumed_ = initialized_;
  changed();
  lock.unlock();
  // The web server may already serve (a long log is read while it does):
  // the pushed figures follow the resumed session at once.
  tellListeners();
}

// The first picture after start or a reset: what is on air counts from now,
// without a cut.
void Tracker::initialize(int64_t program, std::set<int64_t> current, bool inTransition) {
  TimePoint now = clock_->Now();
  recordChange(now, program, current, inTransition);
  lastSource_ = program;
  lastActiveSources_ = std::move(current);
  initialized_ = true;
  for (int64_t id : lastActiveSources_) {
    auto& cam = *cameras_.at(id);
    cam.IsLive = true;
    cam.LiveSince = now;
  }
}

// The program input or the live set differs from the last picture: the one
// place where a change of what is on air is recorded and counted.
void Tracker::applyChange(int64_t program, std::set<int64_t> current, bool inTransition) {
  TimePoint now = clock_->Now();
  recordChange(now, program, current, inTransition);
  bool cut = program != lastSource_ || hasNewSources(current);
  if (cut) {
    if (!sessionStarted_) {
      sessionStart_ = now;
      sessionStarted_ = true;
      // On-air time before the first cut of a session is not counted.
      for (int64_t id : lastActiveSources_) {
        auto& cam = *cameras_.at(id);
        if (cam.IsLive) cam.LiveSince = now;
      }
    }
    ++totalCuts_;
  }
  for (int64_t id : lastActiveSources_) {
    if (current.contains(id)) continue;
    dropFromLive(*cameras_.at(id), now);
  }
  for (int64_t id : current) {
    if (lastActiveSources_.contains(id)) continue;
    auto& cam = *cameras_.at(id);
    ++cam.CutCount;
    cam.IsLive = true;
    cam.LiveSince = now;
  }
  lastSource_ = program;
  lastActiveSources_ = std::move(current);
}

void Tracker::dropFromLive(cameraState& cam, const TimePoint& now) {
  if (!cam.IsLive) return;
  cam.OnAirTotal += Sub(now, cam.LiveSince);
  cam.IsLive = false;
}

Stats Tracker::GetStats() const {
  std::shared_lock lock(mu_);
  TimePoint now = clock_->Now();
  Duration session = sessionStarted_ ? Sub(now, sessionStart_) : Duration{0};
  Stats s;
  s.Cameras.reserve(cameraOrder_.size());
  for (int64_t id : cameraOrder_) {
    const auto& cam = *cameras_.at(id);
    CameraStat row;
    row.ID = cam.ID;
    row.Name = cam.Name;
    row.CutCount = cam.CutCount;
    row.IsLive = cam.IsLive;
    row.OnAirDuration = cam.OnAirTotal;
    if (cam.IsLive) row.OnAirDuration += Sub(now, cam.LiveSince);
    if (session.count() > 0) {
      row.OnAirPercentage = static_cast<double>(row.OnAirDuration.count()) /
                            static_cast<double>(session.count()) * 100;
    }
    s.Cameras.push_back(std::move(row));
  }
  s.TotalCuts = totalCuts_;
  if (totalCuts_ >= 1) s.AvgBetween = session / totalCuts_;
  s.SessionStart = sessionStart_;
  s.Connected = connected_;
  return s;
}

void Tracker::Reset() {
  std::unique_lock lock(mu_);
  for (auto& [id, cam] : cameras_) {
    cam->OnAirTotal = Duration{0};
    cam->CutCount = 0;
    cam->IsLive = false;
  }
  totalCuts_ = 0;
  initialized_ = false;
  sessionStarted_ = false;
  transitionSeen_ = false;
  resumed_ = false;
  if (cuts_) cuts_->Reset();
  // The new session begins with what is on air now, as on the first picture.
  applyLocked(picture_);
  changed();
  lock.unlock();
  tellListeners();
}

bool Tracker::AddCamera(int64_t id, const std::string& name) {
  std::unique_lock lock(mu_);
  if (cameras_.contains(id)) return false;
  auto state = std::make_shared<cameraState>();
  state->ID = id;
  state->Name = name;
  cameras_[id] = state;
  cameraOrder_.push_back(id);
  changed();
  lock.unlock();
  tellSourceCameras();
  tellListeners();
  reapply();
  return true;
}

void Tracker::RemoveCamera(int64_t id) {
  std::unique_lock lock(mu_);
  auto it = cameras_.find(id);
  if (it == cameras_.end()) return;
  // A camera on air leaves the air with its removal; the next picture must
  // not find its ID in the previous live set.
  dropFromLive(*it->second, clock_->Now());
  lastActiveSources_.erase(id);
  cameras_.erase(it);
  std::erase(cameraOrder_, id);
  changed();
  lock.unlock();
  tellSourceCameras();
  tellListeners();
  reapply();
}

bool Tracker::UpdateCamera(int64_t oldID, int64_t newID, const std::string& name) {
  std::unique_lock lock(mu_);
  auto it = cameras_.find(oldID);
  if (it == cameras_.end()) return false;
  if (newID != oldID && cameras_.contains(newID)) return false;
  auto cam = it->second;
  cam->Name = name;
  changed();
  if (newID == oldID) {
    lock.unlock();
    tellSourceCameras();
    tellListeners();
    return true;
  }
  // The old input number is no longer this camera: its running stretch ends
  // now, and the new number enters the live set with the picture applied
  // again below if it is on air.
  dropFromLive(*cam, clock_->Now());
  lastActiveSources_.erase(oldID);
  cameras_.erase(it);
  cam->ID = newID;
  cameras_[newID] = cam;
  std::ranges::replace(cameraOrder_, oldID, newID);
  lock.unlock();
  tellSourceCameras();
  tellListeners();
  reapply();
  return true;
}

void Tracker::SetCameras(const std::vector<CameraConfig>& cameras) {
  std::unique_lock lock(mu_);
  const TimePoint now = clock_->Now();
  std::map<int64_t, std::shared_ptr<cameraState>> next;
  std::vector<int64_t> order;
  std::set<int64_t> kept;  // old IDs whose camera stays
  std::vector<const CameraConfig*> newIDs;
  for (const auto& cam : cameras) {
    if (next.contains(cam.ID)) continue;
    order.push_back(cam.ID);
    auto it = cameras_.find(cam.ID);
    next[cam.ID] = it == cameras_.end() ? nullptr : it->second;
    if (it == cameras_.end()) {
      newIDs.push_back(&cam);
      continue;
    }
    it->second->Name = cam.Name;
    kept.insert(cam.ID);
  }
  for (const CameraConfig* cam : newIDs) {
    auto same = std::ranges::find_if(cameraOrder_, [&](int64_t id) {
      return !kept.contains(id) && cameras_.at(id)->Name == cam->Name;
    });
    if (same == cameraOrder_.end()) {
      auto state = std::make_shared<cameraState>();
      state->ID = cam->ID;
      state->Name = cam->Name;
      next[cam->ID] = state;
      continue;
    }
    // Renumbered: its old input is no longer this camera.
    auto state = cameras_.at(*same);
    kept.insert(*same);
    dropFromLive(*state, now);
    lastActiveSources_.erase(*same);
    state->ID = cam->ID;
    next[cam->ID] = state;
  }
  for (const auto& [id, cam] : cameras_) {
    if (kept.contains(id)) continue;
    dropFromLive(*cam, now);
    lastActiveSources_.erase(id);
  }
  cameras_ = std::move(next);
  cameraOrder_ = std::move(order);
  changed();
  lock.unlock();
  tellSourceCameras();
  tellListeners();
  reapply();
}

void Tracker::ReplaceSource(std::shared_ptr<TallySource> next) {
  // The old source's handler applies its pictures, which takes the lock:
  // unhook it first.
  if (auto old = Source()) old->ReleaseOnChange(this);
  {
    std::unique_lock lock(mu_);
    const TimePoint now = clock_->Now();
    for (auto& [id, cam] : cameras_) dropFromLive(*cam, now);
    lastActiveSources_.clear();
    initialized_ = false;
    resumed_ = false;
    connected_ = false;
    transitionSeen_ = false;
    source_ = next;
    picture_ = {};
    changed();
  }
  tellListeners();
  if (next) next->SetOnChange([this](const TallyPicture& p) { Apply(p); }, this);
}

// A source that finds cameras by name (OBS) follows every edit of the list.
void Tracker::tellSourceCameras() {
  if (auto source = Source()) source->SetCameras(GetCameras());
}

std::shared_ptr<TallySource> Tracker::Source() const {
  std::shared_lock lock(mu_);
  return source_;
}

std::vector<CameraConfig> Tracker::GetCameras() const {
  std::shared_lock lock(mu_);
  std::vector<CameraConfig> out;
  out.reserve(cameraOrder_.size());
  for (int64_t id : cameraOrder_) {
    const auto& cam = *cameras_.at(id);
    out.push_back({cam.ID, cam.Name});
  }
  return out;
}

bool Tracker::IsConnected() const {
  std::shared_lock lock(mu_);
  return connected_;
}

}  // namespace cutledger
