#include "stats_json.h"

namespace cutledger {
namespace {

void writeCamera(JsonWriter& json, const CameraStat& camera, StatsLayout layout) {
  json.BeginObject();
  json.Key("id").Int(camera.ID);
  json.Key("name").String(camera.Name);
  if (layout == LayoutAPI) {
    json.Key("is_live").Bool(camera.IsLive);
    json.Key("duration").String(camera.OnAirFormatted);
    json.Key("seconds").Double(camera.OnAirSeconds);
    json.Key("cut_count").Int(camera.CutCount);
    json.Key("percentage").Double(camera.OnAirPercentage);
  } else {
    json.Key("on_air_seconds").Double(camera.OnAirSeconds);
    json.Key("on_air_formatted").String(camera.OnAirFormatted);
    json.Key("cut_count").Int(camera.CutCount);
    json.Key("on_air_percentage").Double(camera.OnAirPercentage);
  }
  json.EndObject();
}

}  // namespace

void WriteStatsFields(JsonWriter& json, const Stats& stats, StatsLayout layout) {
  json.Key("cameras").BeginArray();
  for (const CameraStat& camera : stats.Cameras) writeCamera(json, camera, layout);
  json.EndArray();
  json.Key("total_cuts").Int(stats.TotalCuts);
  if (layout == LayoutAPI) {
    json.Key("avg_between").String(stats.AvgFormatted);
    json.Key("session_start").String(LocalClockTime(stats.SessionStart));
    return;
  }
  json.Key("avg_between_cuts_seconds").Double(stats.AvgBetweenSec);
  json.Key("avg_between_cuts_formatted").String(stats.AvgFormatted);
  json.Key("session_start").String(FormatRFC3339Nano(stats.SessionStart));
  if (!stats.SavedAt.empty()) json.Key("saved_at").String(stats.SavedAt);
}

std::string EncodeStats(const Stats& stats, bool indent) {
  JsonWriter json(indent);
  json.BeginObject();
  WriteStatsFields(json, stats, LayoutFile);
  json.EndObject();
  return json.str();
}

}  // namespace cutledger
