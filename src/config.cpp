/*
 * Reads the JSON settings file into a Config and writes a Config back as JSON. nlohmann's SAX
 * parser feeds TreeBuilder, which builds a Node tree keeping every object member in order,
 * duplicates included. parseConfig applies the root members one by one, so a later duplicate
 * overwrites an earlier one. DecodeConfig then picks the source, drops other sources' later keys,
 * fills defaults and checks required values, addresses, on_air and cameras. EncodeConfig writes
 * the first-format keys in fixed order and then the later settings that apply. CurrentConfig
 * serialises saves under one mutex.
 */
#include "config.h"

#include <cstdint>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "files.h"
#include "json_writer.h"
#include "net_address.h"
#include "settings.h"
#include "sources/source_table.h"
#include "text.h"

namespace cutledger {
namespace {

// A parsed JSON value that keeps every object member in document order,
// duplicates included, so that a key given twice resolves to the later one
// even when the two spellings differ in letter case.
struct Member;
// The kind says which field holds the data: boolean, integer, text (a string, or a float's raw
// spelling), items or members. kUnsigned carries no value at all.
struct Node {
  enum Kind { kNull, kBool, kInt, kUnsigned, kFloat, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  int64_t integer = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
};
struct Member {
  std::string key;
  Node value;
};

// Both integer kinds read as "an integer" in messages, since the file only knows JSON numbers.
const char* kindName(Node::Kind kind) {
  switch (kind) {
    case Node::kNull: return "null";
    case Node::kBool: return "a boolean";
    case Node::kInt:
    case Node::kUnsigned: return "an integer";
    case Node::kFloat: return "a number";
    case Node::kString: return "a string";
    case Node::kArray: return "an array";
    case Node::kObject: return "an object";
  }
  return "a value";
}

// This counts the objects and arrays open at once, that is the entries on stack_.
constexpr size_t kMaxConfigDepth = 512;

// Each callback returns true to go on; false stops sax_parse, with error set by open or
// parse_error.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text) {}

  Node root;
  std::string error;

  bool null() override { return add(Node{}); }
  bool boolean(bool v) override {
    Node n{Node::kBool};
    n.boolean = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n{Node::kInt};
    n.integer = v;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    // A value above INT64_MAX, such as 9223372036854775808, keeps only its kind. readInt then
    // reports it as out of range.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      Node n{Node::kUnsigned};  // beyond the 64-bit signed range
      return add(std::move(n));
    }
    Node n{Node::kInt};
    n.integer = static_cast<int64_t>(v);
    return add(std::move(n));
  }
  // The raw spelling is kept so an error can quote the number as written, for example 1.5.
  bool number_float(number_float_t, const string_t& raw) override {
    Node n{Node::kFloat};
    n.text = raw;
    return add(std::move(n));
  }
  bool string(string_t& v) override {
    Node n{Node::kString};
    n.text = v;
    return add(std::move(n));
  }
  bool binary(binary_t&) override { return add(Node{}); }
  bool start_object(std::size_t) override { return open(Node::kObject); }
  // A member is appended with a null value; the next value callback fills it through slot(). A
  // repeated key is appended again, not merged.
  bool key(string_t& k) override {
    stack_.back()->members.push_back(Member{k, Node{}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::kArray); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // The library's message starts with its own prefix; keep the reason.
    std::string what = ex.what();
    auto reason = what.find("syntax error");
    if (reason != std::string::npos) what = what.substr(reason);
    // The library's byte position becomes a line and column for the message.
    auto [line, column] = lineColumn(position);
    error = fmt::format("line {}, column {}: {}", line, column, what);
    return false;
  }

 private:
  // The slot the next value goes into: the root, the newest array item or the
  // newest object member.
  Node* slot() {
    // For an object on top, key() always runs before its value, so members.back() exists here.
    if (stack_.empty()) return &root;
    Node* top = stack_.back();
    if (top->kind == Node::kArray) {
      // Only the newest element of any container is ever open, and a parent grows only after its
      // child closes. So the pointers in stack_ stay valid.
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().value;
  }
  bool add(Node n) {
    *slot() = std::move(n);
    return true;
  }
  bool open(Node::Kind kind) {
    // The tree is built and freed recursively; a bound on its depth keeps a
    // hostile file from exhausting the stack. Real files nest three deep.
    if (stack_.size() >= kMaxConfigDepth) {
      error = fmt::format("nesting deeper than {} levels", kMaxConfigDepth);
      return false;
    }
    Node* n = slot();
    n->kind = kind;
    stack_.push_back(n);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  std::pair<size_t, size_t> lineColumn(size_t position) const {
    size_t line = 1, column = 1;
    for (size_t i = 0; i + 1 < position && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return {line, column};
  }

  // This is a view only: the text must outlive the builder.
  std::string_view text_;
  std::vector<Node*> stack_;
};

std::unexpected<Error> typeError(std::string_view where, std::string_view wanted, const Node& got) {
  return Fail("{}: expected {}, found {}", where, wanted, kindName(got.kind));
}

// Null leaves out untouched, so the default stays. The same holds for every reader below.
Result<void> readInt(const Node& n, std::string_view where, int64_t& out) {
  if (n.kind == Node::kNull) return {};
  if (n.kind == Node::kUnsigned) return Fail("{}: integer out of range", where);
  if (n.kind == Node::kFloat)
    return Fail("{}: expected an integer, found number {}", where, n.text);
  if (n.kind != Node::kInt) return typeError(where, "an integer", n);
  out = n.integer;
  return {};
}

Result<void> readString(const Node& n, std::string_view where, std::string& out) {
  if (n.kind == Node::kNull) return {};
  if (n.kind != Node::kString) return typeError(where, "a string", n);
  out = n.text;
  return {};
}

Result<void> readStringList(const Node& n, std::string_view where, std::vector<std::string>& out) {
  if (n.kind == Node::kNull) return {};
  if (n.kind != Node::kArray) return typeError(where, "an array", n);
  // Items are read into a temporary so that a failure leaves out unchanged. The path names the
  // failing index, such as tsl_senders[2].
  std::vector<std::string> items(n.items.size());
  for (size_t i = 0; i < n.items.size(); ++i) {
    if (auto r = readString(n.items[i], fmt::format("{}[{}]", where, i), items[i]); !r) return r;
  }
  out = std::move(items);
  return {};
}

// Keys match without regard to case and unknown ones are ignored. A repeated key overwrites the
// earlier one, and a null item stays as ID 0 with an empty name.
Result<void> readCamera(const Node& n, std::string_view where, CameraConfig& cam) {
  if (n.kind == Node::kNull) return {};
  if (n.kind != Node::kObject) return typeError(where, "an object", n);
  for (const auto& [key, value] : n.members) {
    Result<void> r;
    if (EqualFoldASCII(key, "id")) {
      r = readInt(value, fmt::format("{}.id", where), cam.ID);
    } else if (EqualFoldASCII(key, "name")) {
      r = readString(value, fmt::format("{}.name", where), cam.Name);
    }
    if (!r) return r;
  }
  return {};
}

Result<void> readCameras(const Node& n, std::optional<std::vector<CameraConfig>>& out) {
  if (n.kind == Node::kNull) return {};
  if (n.kind != Node::kArray) return typeError("cameras", "an array", n);
  std::vector<CameraConfig> cameras(n.items.size());
  for (size_t i = 0; i < n.items.size(); ++i) {
    if (auto r = readCamera(n.items[i], fmt::format("cameras[{}]", i), cameras[i]); !r) return r;
  }
  // Even an empty array is stored, which keeps [] apart from null when written back. DecodeConfig
  // rejects both.
  out = std::move(cameras);
  return {};
}

// The key matches without regard to case, but errors name the setting's own Key. The
// member-pointer type in Field picks the reader; the remaining alternative is the string member.
Result<void> readField(Config& c, std::string_view key, const Node& value) {
  if (EqualFoldASCII(key, "source")) return readString(value, "source", c.Source);
  if (EqualFoldASCII(key, "cameras")) return readCameras(value, c.Cameras);
  const Setting* setting = FindSetting(key);
  if (setting == nullptr) return {};  // unknown keys are ignored
  if (auto number = std::get_if<int64_t Config::*>(&setting->Field))
    return readInt(value, setting->Key, c.**number);
  if (auto list = std::get_if<std::vector<std::string> Config::*>(&setting->Field))
    return readStringList(value, setting->Key, c.**list);
  return readString(value, setting->Key, c.*std::get<std::string Config::*>(setting->Field));
}

// The keys of the file's first version: every file carries them, in this
// order, so that such a file is written back byte for byte. Later keys follow.
constexpr std::string_view kFirstKeys[] = {"source",  "atem_ip",    "me_block",   "tsl_port",
                                           "cameras", "reset_time", "output_dir", "web_port"};

// The comparison is exact and case-sensitive: it is meant for the table's own key spellings, not
// for file text.
bool isFirstKey(std::string_view key) {
  for (std::string_view first : kFirstKeys)
    if (first == key) return true;
  return false;
}

// An absent list is written as null and an empty one as [], mirroring readCameras.
void writeCameras(JsonWriter& w, const Config& c) {
  if (!c.Cameras) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& cam : *c.Cameras) {
    w.BeginObject().Key("id").Int(cam.ID).Key("name").String(cam.Name).EndObject();
  }
  w.EndArray();
}

void writeSetting(JsonWriter& w, const Setting& s, const Config& c) {
  w.Key(s.Key);
  if (auto number = std::get_if<int64_t Config::*>(&s.Field)) {
    w.Int(c.**number);
  } else if (auto list = std::get_if<std::vector<std::string> Config::*>(&s.Field)) {
    w.BeginArray();
    for (const std::string& item : c.**list) w.String(item);
    w.EndArray();
  } else {
    w.String(c.*std::get<std::string Config::*>(s.Field));
  }
}

// First keys are already written and another source's keys never are. A kWhenUsed setting is
// written whenever its source uses it; any other only when it differs from its default.
bool writtenLater(const Setting& s, const Config& c) {
  if (isFirstKey(s.Key) || !UsedBy(s, c.Source)) return false;
  return s.Written == settingWritten::kWhenUsed || !IsDefault(s, c);
}

// Addresses in the file are checked as the screens check typed ones.
Result<void> checkAddresses(const Setting& s, const Config& c) {
  // Only the two address rules yield values here; every other setting passes with none to check.
  // An empty single address passes, since CheckAddress allows empty.
  std::vector<std::string> values;
  if (s.Rule == settingRule::kAddress) {
    values.push_back(SettingText(s, c));
  } else if (s.Rule == settingRule::kAddressList) {
    values = c.*std::get<std::vector<std::string> Config::*>(s.Field);
  }
  for (const std::string& value : values) {
    if (!CheckAddress(value)) return Fail("{} must be an IP address, not {}", s.Key, Quote(value));
  }
  return {};
}

Result<Config> parseConfig(std::string_view text) {
  TreeBuilder builder(text);
  if (!nlohmann::json::sax_parse(text, &builder)) {
    // sax_parse can fail without a message from the builder, so there is a generic fallback.
    return Fail("{}", builder.error.empty() ? "invalid JSON" : builder.error);
  }
  Config c;
  const Node& root = builder.root;
  // A file holding just null gives the default Config, which DecodeConfig then completes and
  // checks.
  if (root.kind == Node::kNull) return c;
  if (root.kind != Node::kObject) return typeError("config", "an object", root);
  // Members apply in file order: {"Source":"a","source":"b"} ends with Source "b".
  for (const auto& [key, value] : root.members) {
    if (auto r = readField(c, key, value); !r) return std::unexpected(r.error());
  }
  return c;
}

}  // namespace

Result<int64_t> CheckPort(std::string_view value) {
  auto port = ParseDecimal(value);
  // Both "0" and "65536" are rejected; anything ParseDecimal refuses fails the same way.
  if (!port || *port < 1 || *port > 65535) return Fail("Must be a valid port (1-65535)");
  return *port;
}

Result<int64_t> CheckMEBlock(std::string_view value) {
  auto block = ParseDecimal(value);
  if (!block || *block < 1) return Fail("Must be a positive number");
  return *block;
}

Result<int64_t> CheckCameraID(std::string_view value) {
  // Empty gets its own message before parsing, while any other bad text gets the range message.
  if (value.empty()) return Fail("Camera ID is required");
  auto id = ParseDecimal(value);
  if (!id || *id < 0) return Fail("Must be a non-negative number");
  return *id;
}

Result<std::string> CheckResetTime(std::string_view value, bool skipSpaces) {
  if (value.empty()) return std::string();
  int hour = 0, minute = 0;
  // "24:00" and "7:60" fail the range checks. "7:5" is accepted and padded to "07:05" below.
  if (!ScanResetTime(value, hour, minute, skipSpaces) || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59) {
    return Fail("Must be HH:MM format (e.g. 06:00)");
  }
  return fmt::format("{:02d}:{:02d}", hour, minute);
}

Result<std::string> CheckOnAir(std::string_view value) {
  // The match is exact, so "Program" is rejected.
  if (value != kOnAirProgram && value != kOnAirVisible) return Fail("Must be program or visible");
  return std::string(value);
}

Result<std::string> CheckAddress(std::string_view value) {
  if (!value.empty() && !ParseNetAddress(value)) {
    return Fail("Must be an IP address (e.g. 10.0.0.5) or empty");
  }
  return std::string(value);
}

Result<std::vector<std::string>> CheckAddressList(std::string_view value) {
  std::vector<std::string> out;
  size_t at = 0;
  auto separator = [](char ch) { return ch == ',' || ch == ' ' || ch == '\t'; };
  while (at < value.size()) {
    if (separator(value[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < value.size() && !separator(value[end])) ++end;
    std::string_view item = value.substr(at, end - at);
    if (!ParseNetAddress(item)) return Fail("Not an IP address: {}", item);
    out.emplace_back(item);
    at = end;
  }
  return out;
}

Result<void> CheckCombination(const Config& config) {
  const Setting* onAir = FindSetting("on_air");
  // This applies only when the table has on_air and the source uses it; otherwise any ME block
  // passes.
  if (onAir != nullptr && UsedBy(*onAir, config.Source) && config.OnAir == kOnAirVisible &&
      config.MEBlock != 1) {
    return Fail(
        "On air \"visible\" needs ME block 1: the switcher's tally shows only the main "
        "program output");
  }
  return {};
}

std::string OutputDirOrDefault(std::string_view value) {
  return std::string(value.empty() ? kDefaultOutputDir : value);
}

Result<Config> LoadConfig(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return FailWrap("reading config", data.error());
  return DecodeConfig(*data);
}

Result<Config> DecodeConfig(std::string_view text) {
  auto parsed = parseConfig(text);
  if (!parsed) return FailWrap("parsing config", parsed.error());
  Config c = std::move(*parsed);

  // An empty source becomes the first known kind, before the source is checked.
  if (c.Source.empty()) c.Source = SourceKinds().front().Name;
  if (FindSourceKind(c.Source) == nullptr) {
    return Fail("unknown source {} (supported: {})", Quote(c.Source), SourceNames());
  }
  const Config blank;
  for (const Setting& s : Settings()) {
    // Another source's later keys are reset to a blank Config's values. A reload then finds what
    // this load kept.
    if (!UsedBy(s, c.Source) && !isFirstKey(s.Key)) {
      // A later key of another source is never written back for this one:
      // it is dropped on loading, so that a reload finds what was loaded.
      std::visit([&](auto field) { c.*field = blank.*field; }, s.Field);
      continue;
    }
    // Settings of other sources get defaults only when marked DefaultForEverySource.
    if (!UsedBy(s, c.Source) && !s.DefaultForEverySource) continue;
    // The required check runs before FillDefault, on the value as loaded.
    if (s.Rule == settingRule::kRequiredText && UsedBy(s, c.Source) && SettingText(s, c).empty()) {
      return Fail("{} is required when source is {}", s.Key, Quote(c.Source));
    }
    FillDefault(s, c);
    if (UsedBy(s, c.Source)) {
      // Addresses are checked after defaults are filled, and only for settings the source uses.
      if (auto checked = checkAddresses(s, c); !checked) return std::unexpected(checked.error());
    }
  }
  if (const Setting* onAir = FindSetting("on_air"); onAir != nullptr && UsedBy(*onAir, c.Source)) {
    // Runs after defaults are filled. The messages restate the rules with the file's key names.
    if (auto checked = CheckOnAir(c.OnAir); !checked) {
      return Fail("on_air must be {} or {}, not {}", Quote(kOnAirProgram), Quote(kOnAirVisible),
                  Quote(c.OnAir));
    }
    if (auto combined = CheckCombination(c); !combined) {
      return Fail(
          "on_air {} needs me_block 1 (the switcher's tally shows only the main program "
          "output), not {}",
          Quote(kOnAirVisible), c.MEBlock);
    }
  }
  // Both a null and an empty camera list are rejected here, after all other checks.
  if (!c.Cameras || c.Cameras->empty()) return Fail("at least one camera must be configured");
  return c;
}

std::string EncodeConfig(const Config& c) {
  JsonWriter w(true);
  w.BeginObject();
  // Every first key is written whatever the source, so a first-format file comes back byte for
  // byte. Each of these names besides source and cameras is looked up in the settings table.
  for (std::string_view key : kFirstKeys) {
    if (key == "source") {
      w.Key(key).String(c.Source);
    } else if (key == "cameras") {
      writeCameras(w.Key(key), c);
    } else {
      writeSetting(w, *FindSetting(key), c);
    }
  }
  for (const Setting& s : Settings())
    if (writtenLater(s, c)) writeSetting(w, s, c);
  w.EndObject();
  return w.str();
}

Result<void> SaveConfig(const std::string& path, const Config& config) {
  // Other users lose their access before the password is written; a group
  // given to the file (a service's) keeps reading it.
  if (HoldsSecret(config))
    return WriteFileAtomic(path, EncodeConfig(config), 0600, nullptr, keptAccess::kSecret);
  return WriteFileAtomic(path, EncodeConfig(config), 0644);
}

CurrentConfig::CurrentConfig(std::string path, Config config)
    : path_(std::move(path)), config_(std::move(config)) {}

Result<void> CurrentConfig::Save(const Config& config) {
  std::lock_guard lock(mu_);
  // The record becomes current before the write, so it stays current even when writing fails. An
  // empty path keeps it in memory only.
  config_ = config;
  if (path_.empty()) return {};
  return SaveConfig(path_, config_);
}

Result<void> CurrentConfig::SaveCurrent() {
  std::lock_guard lock(mu_);
  // Rewrites the record under the same lock as Save, so the two writes never overlap.
  if (path_.empty()) return {};
  return SaveConfig(path_, config_);
}

Config CurrentConfig::Get() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so callers never see a save half done.
  return config_;
}

}  // namespace cutledger
