#include "sources/obs_protocol.h"

#include <sodium.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json_reader.h"
#include "json_writer.h"

namespace cutledger {
namespace {

using nlohmann::json;

std::string base64Sha256(std::string_view text) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(encoded, sizeof encoded, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
  return encoded;
}

// The member `key` of an object, read in place; null when `data` is no
// object or has no such member. Nothing of a message is copied but the
// strings the program keeps.
const json* memberAt(const json& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

// The string at `key` of an object, or empty when it is missing or no string.
std::string stringAt(const json& data, std::string_view key) {
  const json* value = memberAt(data, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool boolAt(const json& data, std::string_view key) {
  const json* value = memberAt(data, key);
  return value && value->is_boolean() && value->get<bool>();
}

const json& objectAt(const json& data, std::string_view key) {
  static const json empty = json::object();
  const json* value = memberAt(data, key);
  return value && value->is_object() ? *value : empty;
}

// The same hash in every run and on every machine (FNV-1a, 64 bits).
uint64_t fnv1a(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

std::string ObsAuthString(std::string_view password, std::string_view salt,
                          std::string_view challenge) {
  std::string secret = base64Sha256(std::string(password) + std::string(salt));
  return base64Sha256(secret + std::string(challenge));
}

Result<std::vector<std::string>> ObsSession::Receive(std::string_view text) {
  if (!JsonDepthWithin(text)) {
    return Fail("obs: message nested deeper than {} levels", kMaxJsonDepth);
  }
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return Fail("obs: message is no JSON object");
  auto op = message.find("op");
  auto data = message.find("d");
  if (op == message.end() || !op->is_number_integer() || data == message.end() ||
      !data->is_object()) {
    return Fail("obs: message without op and d");
  }
  std::vector<std::string> out;
  switch (op->get<int>()) {
    case obsOpHello: return hello(*data);
    case obsOpIdentified:
      if (!helloSeen_ || identified_) return Fail("obs: Identified out of turn");
      identified_ = true;
      return askState();
    case obsOpEvent:
      if (const json* eventData = memberAt(*data, "eventData"); identified_ && eventData) {
        event(stringAt(*data, "eventType"), *eventData, out);
      }
      return out;
    case obsOpRequestResponse:
      if (identified_) answer(*data, out);
      return out;
    default: return out;  // kinds of later protocol versions
  }
}

Result<std::vector<std::string>> ObsSession::hello(const json& data) {
  if (helloSeen_) return Fail("obs: second Hello");
  helloSeen_ = true;
  JsonWriter w(false);
  w.BeginObject().Key("op").Int(obsOpIdentify).Key("d").BeginObject();
  w.Key("rpcVersion").Int(1);
  if (auto auth = data.find("authentication"); auth != data.end() && auth->is_object()) {
    w.Key("authentication")
        .String(ObsAuthString(password_, stringAt(*auth, "salt"), stringAt(*auth, "challenge")));
  }
  // The password is not needed again on this connection.
  sodium_memzero(password_.data(), password_.size());
  password_.clear();
  w.Key("eventSubscriptions").Int(obsSubscriptions);
  w.EndObject().EndObject();
  return std::vector<std::string>{w.str()};
}

std::string ObsSession::send(std::string_view type, std::string sourceName) {
  std::string id = std::to_string(++nextID_);
  JsonWriter w(false);
  w.BeginObject().Key("op").Int(obsOpRequest).Key("d").BeginObject();
  w.Key("requestType").String(type);
  w.Key("requestId").String(id);
  if (!sourceName.empty()) {
    w.Key("requestData").BeginObject().Key("sourceName").String(sourceName).EndObject();
  }
  w.EndObject().EndObject();
  inFlight_[id] = request{std::string(type), std::move(sourceName)};
  return w.str();
}

// The program scene and the list of inputs; each input's active state is
// asked for once the list is in.
std::vector<std::string> ObsSession::askState() {
  return {send("GetCurrentProgramScene"), send("GetInputList")};
}

// The inputs still to ask about, as far as the requests in flight leave room.
void ObsSession::askWaiting(std::vector<std::string>& out) {
  while (!waiting_.empty() && inFlight_.size() < kObsMaxInFlight) {
    out.push_back(send("GetSourceActive", std::move(waiting_.front())));
    waiting_.pop_front();
  }
}

void ObsSession::setActive(const std::string& input, bool on) {
  bool was = active_.contains(input);
  if (was == on) return;
  if (on) {
    active_.insert(input);
  } else {
    active_.erase(input);
  }
  changed_ = true;
}

void ObsSession::event(std::string_view type, const json& data, std::vector<std::string>& out) {
  if (!data.is_object()) return;
  if (type == "CurrentProgramSceneChanged") {
    std::string scene = stringAt(data, "sceneName");
    if (programScene_ != scene) changed_ = true;
    programScene_ = scene;
  } else if (type == "InputActiveStateChanged") {
    setActive(stringAt(data, "inputName"), boolAt(data, "videoActive"));
  } else if (type == "InputNameChanged") {
    // A renamed input keeps its state under its new name.
    std::string old = stringAt(data, "oldInputName");
    if (active_.contains(old)) {
      setActive(old, false);
      setActive(stringAt(data, "inputName"), true);
    }
  } else if (type == "InputRemoved") {
    setActive(stringAt(data, "inputName"), false);
  } else if (type == "CurrentSceneCollectionChanged") {
    // Another collection has other scenes and inputs: ask for all of it,
    // once while the list asked for before is still awaited (its answer
    // comes after the change), so that a server that never answers cannot
    // grow the requests in flight.
    const bool asking = std::ranges::any_of(
        inFlight_, [](const auto& entry) { return entry.second.type == "GetInputList"; });
    if (!asking) {
      for (auto& message : askState()) out.push_back(std::move(message));
    }
  } else if (type == "ExitStarted") {
    exiting_ = true;
  }
}

void ObsSession::answer(const json& data, std::vector<std::string>& out) {
  // An answer to nothing asked (or to something asked as another type) is
  // dropped: a server cannot make the program send or keep more by
  // answering what it likes.
  auto asked = inFlight_.find(stringAt(data, "requestId"));
  if (asked == inFlight_.end() || asked->second.type != stringAt(data, "requestType")) return;
  const request r = std::move(asked->second);
  inFlight_.erase(asked);
  const json& status = objectAt(data, "requestStatus");
  const json* response = memberAt(data, "responseData");
  if (boolAt(status, "result") && response && response->is_object()) {
    if (r.type == "GetCurrentProgramScene") {
      // "currentProgramSceneName" is the name since 5.0; "sceneName" replaces it later.
      std::string scene = stringAt(*response, "currentProgramSceneName");
      if (scene.empty()) scene = stringAt(*response, "sceneName");
      if (programScene_ != scene) changed_ = true;
      programScene_ = scene;
    } else if (r.type == "GetInputList") {
      inputList(*response);
    } else if (r.type == "GetSourceActive") {
      setActive(r.sourceName, boolAt(*response, "videoActive"));
    }
  }
  askWaiting(out);
}

// A new list of inputs: each one's active state is asked for, and inputs no
// longer listed are off.
void ObsSession::inputList(const json& response) {
  std::set<std::string> known;
  waiting_.clear();
  const json* inputs = memberAt(response, "inputs");
  if (inputs && inputs->is_array()) {
    for (const json& input : *inputs) {
      std::string name = stringAt(input, "inputName");
      if (name.empty() || !known.insert(name).second) continue;
      waiting_.push_back(std::move(name));
    }
  }
  for (auto it = active_.begin(); it != active_.end();) {
    if (known.contains(*it)) {
      ++it;
    } else {
      it = active_.erase(it);
      changed_ = true;
    }
  }
}

int64_t ObsSceneNumber(std::string_view sceneName) {
  // 52 bits: the number stays exact wherever JSON readers keep numbers as doubles.
  return -1 - static_cast<int64_t>(fnv1a(sceneName) & ((uint64_t{1} << 52) - 1));
}

TallyPicture ObsPicture(const std::optional<std::string>& programScene,
                        const std::set<std::string>& active,
                        const std::vector<CameraConfig>& cameras) {
  TallyPicture picture;
  if (!programScene) return picture;
  picture.program = ObsSceneNumber(*programScene);
  for (const CameraConfig& camera : cameras) {
    if (active.contains(camera.Name)) picture.live.push_back(camera.ID);
  }
  return picture;
}

}  // namespace cutledger
