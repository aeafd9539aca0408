#include "timeline.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "json_writer.h"
#include "text.h"

namespace cutledger {
namespace {

using std::chrono::system_clock;

// Room taken at once per clip of each format: a little more than a clip of a
// camera with a short name takes (about 410 and 1,330 bytes).
constexpr size_t kXmlBytesPerClip = 512;
constexpr size_t kOtioBytesPerClip = 1536;

// A camera's recording, or that of an input without a camera that was on
// air: one file for the whole session, named by its reel.
struct recording {
  int64_t input = 0;
  std::string name;
  std::string reel;
};

// What both formats write, in frames from local midnight of the first day.
struct layout {
  std::string title;
  int64_t first = 0;   // the session's first frame: where every recording starts
  int64_t length = 0;  // frames of the session
  std::vector<recording> cameras;
  std::map<int64_t, recording> files;  // every recording by input
  std::vector<ProgramShot> shots;
  // Where each shot begins on the live cut: a cut where the program changed,
  // a mix in its middle (the dissolve reaches back to `in` and on to `cut`).
  std::vector<int64_t> edits;
};

layout buildLayout(const CutSession& session, const std::vector<CameraConfig>& cameras,
                   system_clock::time_point end, const EdlRate& rate) {
  layout l;
  l.title = CutLogName(session.start, "");
  l.shots = ProgramShots(session, end, rate);
  auto reels = AssignReels(cameras, l.shots);
  for (const auto& c : cameras) {
    if (l.files.contains(c.ID)) continue;
    l.files[c.ID] = {c.ID, c.Name, reels[c.ID]};
    l.cameras.push_back(l.files[c.ID]);
  }
  for (const auto& s : l.shots) {
    if (!s.gap && !l.files.contains(s.input)) l.files[s.input] = {s.input, s.name, reels[s.input]};
  }
  if (l.shots.empty()) return l;
  l.first = l.shots.front().in;
  l.length = l.shots.back().out - l.first;
  for (size_t i = 0; i < l.shots.size(); ++i) {
    const ProgramShot& s = l.shots[i];
    l.edits.push_back(i == 0 ? s.in : s.in + (s.cut - s.in) / 2);
  }
  return l;
}

// Where shot `i` ends on the live cut.
int64_t editAfter(const layout& l, size_t i) {
  return i + 1 < l.shots.size() ? l.edits[i + 1] : l.shots[i].out;
}

// Frames of the dissolve into shot `i` before and after its edit point.
int64_t mixBefore(const layout& l, size_t i) { return i == 0 ? 0 : l.edits[i] - l.shots[i].in; }
int64_t mixAfter(const layout& l, size_t i) { return i == 0 ? 0 : l.shots[i].cut - l.edits[i]; }

// --- FCP 7 XML ---

class xmlText {
 public:
  void open(std::string_view tag, std::string_view attributes = "") {
    indent();
    out_ += fmt::format("<{}{}>\n", tag, attributes);
    ++depth_;
  }
  void close(std::string_view tag) {
    --depth_;
    indent();
    out_ += fmt::format("</{}>\n", tag);
  }
  void leaf(std::string_view tag, std::string_view text) {
    indent();
    out_ += fmt::format("<{}>{}</{}>\n", tag, XmlEscape(text), tag);
  }
  void leaf(std::string_view tag, int64_t value) { leaf(tag, std::to_string(value)); }
  void empty(std::string_view tag, std::string_view attributes) {
    indent();
    out_ += fmt::format("<{}{}/>\n", tag, attributes);
  }
  std::string& str() { return out_; }

 private:
  void indent() { out_.append(static_cast<size_t>(depth_) * 2, ' '); }
  std::string out_;
  int depth_ = 0;
};

void xmlRate(xmlText& x, const EdlRate& rate) {
  x.open("rate");
  x.leaf("timebase", rate.nominal);
  x.leaf("ntsc", rate.den == 1 ? "FALSE" : "TRUE");
  x.close("rate");
}

void xmlTimecode(xmlText& x, const EdlRate& rate, int64_t frame, const std::string* reel) {
  x.open("timecode");
  xmlRate(x, rate);
  x.leaf("string", FormatTimecode(frame % FramesPerDay(rate), rate));
  x.leaf("frame", frame);
  x.leaf("displayformat", rate.drop ? "DF" : "NDF");
  if (reel) {
    x.open("reel");
    x.leaf("name", *reel);
    x.close("reel");
  }
  x.close("timecode");
}

// A clip of a recording; the file is described in full where it first
// appears and referred to by its id after that.
void xmlClip(xmlText& x, const layout& l, const EdlRate& rate, std::set<int64_t>& described, int id,
             const recording& file, int64_t start, int64_t end, int64_t in, int64_t out) {
  x.open("clipitem", fmt::format(" id=\"clipitem-{}\"", id));
  x.leaf("name", file.name);
  x.leaf("duration", l.length);
  xmlRate(x, rate);
  x.leaf("start", start);
  x.leaf("end", end);
  x.leaf("in", in);
  x.leaf("out", out);
  const std::string fileID = fmt::format(" id=\"file-{}\"", file.reel);
  if (!described.insert(file.input).second) {
    x.empty("file", fileID);
  } else {
    x.open("file", fileID);
    x.leaf("name", file.reel);
    xmlRate(x, rate);
    x.leaf("duration", l.length);
    xmlTimecode(x, rate, l.first, &file.reel);
    x.open("media");
    x.open("video");
    x.open("samplecharacteristics");
    xmlRate(x, rate);
    x.close("samplecharacteristics");
    x.close("video");
    x.close("media");
    x.close("file");
  }
  x.close("clipitem");
}

void xmlDissolve(xmlText& x, const EdlRate& rate, int64_t start, int64_t end, bool centred) {
  x.open("transitionitem");
  xmlRate(x, rate);
  x.leaf("start", start);
  x.leaf("end", end);
  x.leaf("alignment", centred ? "center" : "start");
  x.open("effect");
  x.leaf("name", "Cross Dissolve");
  x.leaf("effectid", "Cross Dissolve");
  x.leaf("effectcategory", "Dissolve");
  x.leaf("effecttype", "transition");
  x.leaf("mediatype", "video");
  x.close("effect");
  x.close("transitionitem");
}

// --- OpenTimelineIO ---

void otioTime(JsonWriter& j, int64_t value, const EdlRate& rate) {
  j.BeginObject()
      .Key("OTIO_SCHEMA")
      .String("RationalTime.1")
      .Key("rate")
      .Double(static_cast<double>(rate.num) / static_cast<double>(rate.den))
      .Key("value")
      .Int(value)
      .EndObject();
}

void otioRange(JsonWriter& j, int64_t start, int64_t duration, const EdlRate& rate) {
  j.BeginObject().Key("OTIO_SCHEMA").String("TimeRange.1").Key("duration");
  otioTime(j, duration, rate);
  j.Key("start_time");
  otioTime(j, start, rate);
  j.EndObject();
}

// The fields every item of a composition carries.
void otioItemFields(JsonWriter& j, std::string_view schema, std::string_view name) {
  j.Key("OTIO_SCHEMA").String(schema).Key("metadata").BeginObject().EndObject();
  j.Key("name").String(name);
}

void otioClip(JsonWriter& j, const layout& l, const EdlRate& rate, const recording& file,
              int64_t start, int64_t duration) {
  j.BeginObject();
  otioItemFields(j, "Clip.1", file.name);
  j.Key("source_range");
  otioRange(j, start, duration, rate);
  j.Key("effects").BeginArray().EndArray().Key("markers").BeginArray().EndArray();
  j.Key("enabled").Bool(true);
  j.Key("media_reference").BeginObject();
  j.Key("OTIO_SCHEMA").String("ExternalReference.1");
  j.Key("metadata").BeginObject().Key("cmx_3600").BeginObject().Key("reel").String(file.reel);
  j.EndObject().EndObject();
  j.Key("name").String(file.reel).Key("available_range");
  otioRange(j, l.first, l.length, rate);
  j.Key("target_url").String(file.reel);
  j.EndObject();
  j.EndObject();
}

// Where the log has a gap: nothing known on air for `duration` frames.
void otioGap(JsonWriter& j, int64_t duration, const EdlRate& rate) {
  j.BeginObject();
  otioItemFields(j, "Gap.1", "");
  j.Key("source_range");
  otioRange(j, 0, duration, rate);
  j.Key("effects").BeginArray().EndArray().Key("markers").BeginArray().EndArray();
  j.Key("enabled").Bool(true);
  j.EndObject();
}

void otioTrackStart(JsonWriter& j, std::string_view name) {
  j.BeginObject();
  otioItemFields(j, "Track.1", name);
  j.Key("source_range").Null();
  j.Key("effects").BeginArray().EndArray().Key("markers").BeginArray().EndArray();
  j.Key("enabled").Bool(true).Key("kind").String("Video");
  j.Key("children").BeginArray();
}

}  // namespace

std::string WriteTimelineXML(const CutSession& session, const std::vector<CameraConfig>& cameras,
                             system_clock::time_point end, const EdlRate& rate) {
  const layout l = buildLayout(session, cameras, end, rate);
  xmlText x;
  // Room for every clip at once, so that a long show's text is never copied
  // into a buffer twice its size (room left untouched costs no memory).
  x.str().reserve((l.shots.size() + l.cameras.size() + 4) * kXmlBytesPerClip);
  x.str() += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n";
  x.open("xmeml", " version=\"5\"");
  x.open("sequence", " id=\"sequence-1\"");
  x.leaf("name", l.title);
  x.leaf("duration", l.length);
  xmlRate(x, rate);
  xmlTimecode(x, rate, l.first, nullptr);
  x.open("media");
  x.open("video");
  std::set<int64_t> described;
  int id = 0;
  for (const auto& camera : l.cameras) {
    x.open("track");
    if (l.length > 0) xmlClip(x, l, rate, described, ++id, camera, 0, l.length, 0, l.length);
    x.close("track");
  }
  // The live cut: a clip per shot; a side with a dissolve has no fixed edge
  // (-1) and its media reaches into the dissolve.
  x.open("track");
  for (size_t i = 0; i < l.shots.size(); ++i) {
    const ProgramShot& s = l.shots[i];
    if (s.gap) continue;  // nothing known on air: the track stays empty there
    const bool mixIn = mixBefore(l, i) + mixAfter(l, i) > 0;
    const bool mixOut = i + 1 < l.shots.size() && l.shots[i + 1].cut > l.shots[i + 1].in;
    if (mixIn) {
      xmlDissolve(x, rate, s.in - l.first, s.cut - l.first, mixBefore(l, i) > 0);
    }
    const int64_t from = l.edits[i] - l.first, to = editAfter(l, i) - l.first;
    xmlClip(x, l, rate, described, ++id, l.files.at(s.input), mixIn ? -1 : from, mixOut ? -1 : to,
            from - mixBefore(l, i), to + (mixOut ? mixAfter(l, i + 1) : 0));
  }
  x.close("track");
  x.close("video");
  x.close("media");
  x.close("sequence");
  x.close("xmeml");
  return std::move(x.str());
}

std::string WriteTimelineOTIO(const CutSession& session, const std::vector<CameraConfig>& cameras,
                              system_clock::time_point end, const EdlRate& rate) {
  const layout l = buildLayout(session, cameras, end, rate);
  JsonWriter j(true);
  // Room for every clip at once, as for the XML.
  j.Reserve((l.shots.size() + l.cameras.size() + 4) * kOtioBytesPerClip);
  j.BeginObject();
  otioItemFields(j, "Timeline.1", l.title);
  j.Key("global_start_time");
  otioTime(j, l.first, rate);
  j.Key("tracks").BeginObject();
  otioItemFields(j, "Stack.1", "tracks");
  j.Key("source_range").Null();
  j.Key("effects").BeginArray().EndArray().Key("markers").BeginArray().EndArray();
  j.Key("enabled").Bool(true);
  j.Key("children").BeginArray();
  for (const auto& camera : l.cameras) {
    otioTrackStart(j, camera.name);
    if (l.length > 0) otioClip(j, l, rate, camera, l.first, l.length);
    j.EndArray().EndObject();
  }
  otioTrackStart(j, "Live cut");
  for (size_t i = 0; i < l.shots.size(); ++i) {
    const ProgramShot& s = l.shots[i];
    if (mixBefore(l, i) + mixAfter(l, i) > 0) {
      j.BeginObject();
      otioItemFields(j, "Transition.1", "Mix");
      j.Key("in_offset");
      otioTime(j, mixBefore(l, i), rate);
      j.Key("out_offset");
      otioTime(j, mixAfter(l, i), rate);
      j.Key("transition_type").String("SMPTE_Dissolve");
      j.EndObject();
    }
    if (s.gap) {
      otioGap(j, editAfter(l, i) - l.edits[i], rate);
      continue;
    }
    otioClip(j, l, rate, l.files.at(s.input), l.edits[i], editAfter(l, i) - l.edits[i]);
  }
  j.EndArray().EndObject();
  j.EndArray().EndObject();
  j.EndObject();
  std::string text = std::move(j).Take();
  text += '\n';
  return text;
}

}  // namespace cutledger
