// A conversation with OBS as the program reads it: text messages separated
// by a zero byte, each handed to one session in turn. Oracles:
//   - every message the session sends back is a JSON object with op Identify
//     (after the Hello only) or Request, and one message never makes it send
//     more requests than may be in flight at once;
//   - Synced implies Identified, which implies a Hello was read;
//   - the picture's live cameras are configured ones, each once, and there is
//     no program before a program scene is known.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sources/obs_protocol.h"

using namespace cutledger;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<CameraConfig> kCameras = {{1, "Camera 1"}, {2, "Camera 2"}, {3, "Cam A"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  ObsSession session("secret");
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view text = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));

    const bool helloBefore = session.HelloSeen();
    auto replies = session.Receive(text);
    if (!replies) continue;  // the link would end here; the session must stay sound
    check(replies->size() <= kObsMaxInFlight + 2);
    for (const std::string& reply : *replies) {
      auto j = nlohmann::json::parse(reply, nullptr, false);
      check(j.is_object() && j.contains("op") && j["op"].is_number_integer());
      const int op = j["op"].get<int>();
      check(op == obsOpRequest || (op == obsOpIdentify && !helloBefore));
    }
    check(!session.Synced() || session.Identified());
    check(!session.Identified() || session.HelloSeen());

    TallyPicture picture = ObsPicture(session.ProgramScene(), session.ActiveInputs(), kCameras);
    std::set<int64_t> live(picture.live.begin(), picture.live.end());
    check(live.size() == picture.live.size());
    for (int64_t id : live) check(id >= 1 && id <= 3);
    check(picture.program.has_value() == session.ProgramScene().has_value());
  }
  return 0;
}
