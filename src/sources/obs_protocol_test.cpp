/*
 * Tests ObsSession by playing the OBS server: small helpers build the raw JSON text frames (Hello,
 * Identified, events and answers) and each test feeds them to Receive, then checks the messages
 * the session sends back and the state it keeps. Answers are always built from the session's own
 * request, echoing its requestType and requestId, because only answers to requests in flight are
 * read. syncedSession runs the whole handshake and the state requests so later tests start from a
 * known picture. Separate tests cover the authentication string, the handshake with and without a
 * password, malformed and out-of-turn input, dropped answers, paced requests, deep nesting and
 * scene numbers.
 */
#include "sources/obs_protocol.h"

#include <deque>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cutledger {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The worked example of the protocol's documentation ("Creating an
// authentication string").
constexpr const char* kExamplePassword = "supersecretpassword";
constexpr const char* kExampleSalt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
constexpr const char* kExampleChallenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";
constexpr const char* kExampleAuth = "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=";

// The second check changes only the case of the password's last letter, so a one-character
// difference must already give another string.
TEST(ObsProtocol, AuthStringMatchesTheDocumentedExample) {
  EXPECT_EQ(ObsAuthString(kExamplePassword, kExampleSalt, kExampleChallenge), kExampleAuth);
  EXPECT_NE(ObsAuthString("supersecretpassworD", kExampleSalt, kExampleChallenge), kExampleAuth);
}

// The authentication block is added only when the server asks; without it the session's Identify
// must carry no authentication at all.
std::string hello(bool auth) {
  json d = {{"obsWebSocketVersion", "5.0.0"}, {"rpcVersion", 1}};
  if (auth) d["authentication"] = {{"challenge", kExampleChallenge}, {"salt", kExampleSalt}};
  return json{{"op", 0}, {"d", d}}.dump();
}

std::string identified() { return R"({"op":2,"d":{"negotiatedRpcVersion":1}})"; }

// The session reads eventType and eventData inside an op 5 frame; the intent field only makes the
// frame look like what OBS sends.
std::string event(std::string type, json data) {
  return json{{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", 4}, {"eventData", data}}}}
      .dump();
}

std::string sceneChanged(std::string scene) {
  return event("CurrentProgramSceneChanged", {{"sceneName", scene}});
}

std::string active(std::string input, bool on) {
  return event("InputActiveStateChanged", {{"inputName", input}, {"videoActive", on}});
}

// With ok false the status result is false, which the session must treat as a failed request that
// still counts as answered.
std::string answer(const json& request, json response, bool ok = true) {
  return json{{"op", 7},
              {"d",
               {{"requestType", request["d"]["requestType"]},
                {"requestId", request["d"]["requestId"]},
                {"requestStatus", {{"result", ok}, {"code", ok ? 100 : 600}}},
                {"responseData", response}}}}
      .dump();
}

// A session through the handshake whose state requests OBS answers: program
// scene `scene`, the inputs listed with their active state.
ObsSession syncedSession(std::string scene, std::vector<std::pair<std::string, bool>> inputs) {
  ObsSession s("");
  EXPECT_TRUE(s.Receive(hello(false)).has_value());
  // The two requests come in a fixed order, program scene first, then input list; the indexing of
  // asked[0] and asked[1] here and in later tests depends on that order.
  auto asked = s.Receive(identified()).value();
  EXPECT_EQ(asked.size(), 2u);
  json list = json::array();
  for (auto& [name, on] : inputs) list.push_back({{"inputName", name}, {"inputKind", "v4l2"}});
  EXPECT_THAT(
      s.Receive(answer(json::parse(asked[0]), {{"currentProgramSceneName", scene}})).value(),
      IsEmpty());
  // One GetSourceActive per listed input, in list order. This holds only while the list has no
  // more than kObsMaxInFlight inputs; beyond that the rest would wait in the session's queue.
  auto perInput = s.Receive(answer(json::parse(asked[1]), {{"inputs", list}})).value();
  EXPECT_EQ(perInput.size(), inputs.size());
  for (size_t i = 0; i < perInput.size(); ++i) {
    // Still not synced before each answer, because that input's request is in flight.
    EXPECT_FALSE(s.Synced());
    json request = json::parse(perInput[i]);
    EXPECT_EQ(request["d"]["requestType"], "GetSourceActive");
    EXPECT_EQ(request["d"]["requestData"]["sourceName"], inputs[i].first);
    s.Receive(answer(request, {{"videoActive", inputs[i].second}, {"videoShowing", true}}));
  }
  EXPECT_TRUE(s.Synced());
  // Clears the change mark left by the sync, so a test sees only the changes its own messages
  // make.
  s.TakeChanged();
  return s;
}

struct HandshakeCase {
  const char* name;
  bool serverAsks;
  const char* password;
  std::optional<std::string> expectAuth;
};

class ObsHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(ObsHandshake, IdentifyAnswersTheHello) {
  const HandshakeCase& c = GetParam();
  ObsSession s(c.password);
  auto sent = s.Receive(hello(c.serverAsks)).value();
  ASSERT_EQ(sent.size(), 1u);
  json identify = json::parse(sent[0]);
  EXPECT_EQ(identify["op"], obsOpIdentify);
  EXPECT_EQ(identify["d"]["rpcVersion"], 1);
  // Scenes and the opt-in active-state events are asked for.
  int64_t subscriptions = identify["d"]["eventSubscriptions"];
  // Bit 2 is the scenes subscription and bit 17 the opt-in InputActiveStateChanged events, which
  // the session needs to follow what is on air.
  EXPECT_EQ(subscriptions & (1 << 2), 1 << 2);
  EXPECT_EQ(subscriptions & (1 << 17), 1 << 17);
  if (c.expectAuth) {
    EXPECT_EQ(identify["d"]["authentication"], *c.expectAuth);
  } else {
    EXPECT_FALSE(identify["d"].contains("authentication"));
  }
  EXPECT_FALSE(s.Synced());
  // Identified: the program scene and the inputs are asked for.
  auto asked = s.Receive(identified()).value();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(json::parse(asked[0])["d"]["requestType"], "GetCurrentProgramScene");
  EXPECT_EQ(json::parse(asked[1])["d"]["requestType"], "GetInputList");
}

// The lambda turns each case's name into its test name. The last case shows that an empty password
// still gives an authentication string when the server asks for one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ObsHandshake,
    ::testing::Values(HandshakeCase{"NoPasswordAsked", false, "", std::nullopt},
                      HandshakeCase{"PasswordIgnoredWhenNotAsked", false, "secret", std::nullopt},
                      HandshakeCase{"DocumentedExample", true, kExamplePassword, kExampleAuth},
                      HandshakeCase{"EmptyPasswordAsked", true, "",
                                    ObsAuthString("", kExampleSalt, kExampleChallenge)}),
    [](const auto& info) { return info.param.name; });

// Identified before any Hello is out of turn. Text that is not JSON, a Hello without its "d"
// object and a second Hello are all errors. An event before Identified is no error, but it leaves
// the state untouched.
TEST(ObsProtocol, MessagesOutOfTurnOrMalformedAreErrors) {
  ObsSession early("");
  EXPECT_FALSE(early.Receive(identified()).has_value());
  ObsSession s("");
  EXPECT_FALSE(s.Receive("not json").has_value());
  EXPECT_FALSE(s.Receive(R"({"op":0})").has_value());
  EXPECT_TRUE(s.Receive(hello(false)).has_value());
  EXPECT_FALSE(s.Receive(hello(false)).has_value());
  // Events before Identified change nothing.
  EXPECT_TRUE(s.Receive(sceneChanged("Live")).has_value());
  EXPECT_FALSE(s.ProgramScene().has_value());
}

TEST(ObsProtocol, StateRequestsBuildThePicture) {
  // Mic stays among the active inputs because the session keeps every input; ObsPicture keeps only
  // names that match a configured camera, so live holds camera 1 alone and inactive Cam B is left
  // out.
  ObsSession s = syncedSession("Wide", {{"Cam A", true}, {"Cam B", false}, {"Mic", true}});
  EXPECT_EQ(s.ProgramScene(), "Wide");
  EXPECT_THAT(s.ActiveInputs(), ElementsAre("Cam A", "Mic"));
  std::vector<CameraConfig> cameras{{1, "Cam A"}, {2, "Cam B"}};
  TallyPicture p = ObsPicture(s.ProgramScene(), s.ActiveInputs(), cameras);
  EXPECT_EQ(p.program, ObsSceneNumber("Wide"));
  EXPECT_THAT(p.live, ElementsAre(1));
}

// One scene change, its events in every order OBS may send them: the state
// after them is the same, and the session marks a change.
TEST(ObsProtocol, OneSceneChangeInAnyOrderEndsInTheSamePicture) {
  // Each order reaches the same end: program Two, Cam B on and Cam A off. The outcome must not
  // depend on whether the scene event comes before, between or after the active-state events.
  const std::vector<std::vector<std::string>> orders = {
      {sceneChanged("Two"), active("Cam B", true), active("Cam A", false)},
      {active("Cam B", true), sceneChanged("Two"), active("Cam A", false)},
      {active("Cam A", false), active("Cam B", true), sceneChanged("Two")},
  };
  for (const auto& order : orders) {
    ObsSession s = syncedSession("One", {{"Cam A", true}, {"Cam B", false}});
    for (const auto& message : order) EXPECT_THAT(s.Receive(message).value(), IsEmpty());
    EXPECT_TRUE(s.TakeChanged());
    // The first TakeChanged cleared the mark, so the second one finds nothing.
    EXPECT_FALSE(s.TakeChanged());
    EXPECT_EQ(s.ProgramScene(), "Two");
    EXPECT_THAT(s.ActiveInputs(), ElementsAre("Cam B"));
  }
}

TEST(ObsProtocol, RenamedRemovedInputsAndNewCollections) {
  ObsSession s = syncedSession("One", {{"Cam A", true}, {"Cam B", false}});
  // A rename moves active membership to the new name, and removing the input drops it from the
  // set.
  s.Receive(event("InputNameChanged", {{"oldInputName", "Cam A"}, {"inputName", "Cam 1"}}));
  EXPECT_THAT(s.ActiveInputs(), ElementsAre("Cam 1"));
  s.Receive(event("InputRemoved", {{"inputName", "Cam 1"}}));
  EXPECT_THAT(s.ActiveInputs(), IsEmpty());
  // Another collection: everything is asked again, and an input that is no
  // longer listed is no longer active.
  s.Receive(active("Cam B", true));
  // A scene collection change asks for the same two requests as Identified and makes the session
  // unsynced again until both are answered.
  auto asked = s.Receive(event("CurrentSceneCollectionChanged", {{"sceneCollectionName", "x"}}));
  ASSERT_EQ(asked.value().size(), 2u);
  EXPECT_FALSE(s.Synced());
  s.Receive(answer(json::parse(asked.value()[0]), {{"currentProgramSceneName", "Other"}}));
  s.Receive(answer(json::parse(asked.value()[1]), {{"inputs", json::array()}}));
  EXPECT_TRUE(s.Synced());
  EXPECT_EQ(s.ProgramScene(), "Other");
  EXPECT_THAT(s.ActiveInputs(), IsEmpty());
}

TEST(ObsProtocol, AFailedRequestLeavesTheStateAndStillCounts) {
  ObsSession s("");
  s.Receive(hello(false));
  auto asked = s.Receive(identified()).value();
  // The failed scene request sets no program scene, but it leaves the in-flight set, so the
  // session can still become synced.
  s.Receive(answer(json::parse(asked[0]), json::object(), false));
  s.Receive(answer(json::parse(asked[1]), {{"inputs", json::array()}}));
  EXPECT_TRUE(s.Synced());
  EXPECT_FALSE(s.ProgramScene().has_value());
}

// Only answers to requests in flight count: one nobody asked for, one to a
// request already answered, or one under another request's type change
// nothing and ask for nothing.
TEST(ObsProtocol, AnswersNobodyAskedForAreDropped) {
  ObsSession s("");
  s.Receive(hello(false));
  auto asked = s.Receive(identified()).value();
  json scene = json::parse(asked[0]);
  json list = json::parse(asked[1]);
  json listNobodyAsked = list;
  // An id the session did not issue here: the answer is dropped, and its input list makes no
  // per-input requests.
  listNobodyAsked["d"]["requestId"] = "999";
  json listAsScene = list;
  // The right id but another request's type is dropped as well, so a match needs both the id and
  // the type; the fake scene "Fake" never shows.
  listAsScene["d"]["requestType"] = "GetCurrentProgramScene";
  json inputs = {{"inputs", {{{"inputName", "Cam A"}}, {{"inputName", "Cam B"}}}}};
  EXPECT_THAT(s.Receive(answer(listNobodyAsked, inputs)).value(), IsEmpty());
  EXPECT_THAT(s.Receive(answer(listAsScene, {{"currentProgramSceneName", "Fake"}})).value(),
              IsEmpty());
  EXPECT_FALSE(s.ProgramScene().has_value());

  s.Receive(answer(scene, {{"currentProgramSceneName", "Wide"}}));
  // The scene request was already answered, so its id is no longer in flight and "Again" is
  // ignored.
  EXPECT_THAT(s.Receive(answer(scene, {{"currentProgramSceneName", "Again"}})).value(), IsEmpty());
  EXPECT_EQ(s.ProgramScene(), "Wide");
  // Two inputs, so two GetSourceActive requests. Repeating the same answer then asks for nothing.
  EXPECT_EQ(s.Receive(answer(list, inputs)).value().size(), 2u);
  EXPECT_THAT(s.Receive(answer(list, inputs)).value(), IsEmpty()) << "answered already";
}

// A long input list is asked about in turns: never more than kObsMaxInFlight
// requests wait for their answers, and the session is synced once all came.
TEST(ObsProtocol, ALongInputListIsAskedInTurns) {
  ObsSession s("");
  s.Receive(hello(false));
  auto asked = s.Receive(identified()).value();
  s.Receive(answer(json::parse(asked[0]), {{"currentProgramSceneName", "Wide"}}));
  json list = json::array();
  // 3 × 32 + 5 = 101 inputs, more than three full turns.
  const size_t count = 3 * kObsMaxInFlight + 5;
  for (size_t n = 0; n < count; ++n) list.push_back({{"inputName", fmt::format("In {}", n)}});
  auto first = s.Receive(answer(json::parse(asked[1]), {{"inputs", list}}));
  ASSERT_TRUE(first.has_value());
  std::deque<std::string> waiting(first->begin(), first->end());
  // The first turn sends exactly kObsMaxInFlight requests; the other 69 inputs wait in the
  // session.
  EXPECT_EQ(waiting.size(), kObsMaxInFlight);
  size_t answered = 0;
  while (!waiting.empty()) {
    EXPECT_FALSE(s.Synced());
    json request = json::parse(waiting.front());
    waiting.pop_front();
    // Each answer frees one slot, so at most one new request comes back and the queue never grows
    // past kObsMaxInFlight. videoActive is true for answers 0, 2, 4 and so on.
    auto sent = s.Receive(answer(request, {{"videoActive", answered % 2 == 0}}));
    ASSERT_TRUE(sent.has_value());
    waiting.insert(waiting.end(), sent->begin(), sent->end());
    ++answered;
    EXPECT_LE(waiting.size(), kObsMaxInFlight);
  }
  EXPECT_EQ(answered, count);
  EXPECT_TRUE(s.Synced());
  // Even answer counts from 0 to 100 are active: (101 + 1) / 2 = 51 inputs.
  EXPECT_EQ(s.ActiveInputs().size(), (count + 1) / 2);
}

// A message nested deeper than anything OBS sends is refused before it is
// built, wherever the nesting is.
TEST(ObsProtocol, DeeplyNestedMessagesAreRefused) {
  ObsSession s("");
  s.Receive(hello(false));
  s.Receive(identified());
  // 200,000 levels on each side. One text puts the nesting in an answer's requestStatus and the
  // other in an event's eventData, and both must fail with the same depth message.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  for (const std::string& text :
       {R"({"op":7,"d":{"requestType":"GetCurrentProgramScene","requestId":"1","requestStatus":)" +
            deep + "}}",
        R"({"op":5,"d":{"eventType":"X","eventData":{"a":)" + deep + "}}}"}) {
    auto r = s.Receive(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "obs: message nested deeper than 64 levels");
  }
}

// A scene is a program input of its own: never a camera's number, the same
// in every run, another for another scene.
TEST(ObsProtocol, SceneNumbers) {
  // Even the empty name maps below zero, so it can never meet a camera ID.
  EXPECT_LT(ObsSceneNumber(""), 0);
  EXPECT_LT(ObsSceneNumber("Scene 1"), 0);
  EXPECT_EQ(ObsSceneNumber("Scene 1"), ObsSceneNumber("Scene 1"));
  EXPECT_NE(ObsSceneNumber("Scene 1"), ObsSceneNumber("Scene 2"));
  // Names are compared exactly: a difference only in letter case gives another number.
  EXPECT_NE(ObsSceneNumber("Scene 1"), ObsSceneNumber("scene 1"));
  // A scene showing no configured camera: a program input, nobody live.
  TallyPicture p = ObsPicture("Slides", {"Screen"}, {{1, "Cam A"}});
  EXPECT_EQ(p.program, ObsSceneNumber("Slides"));
  EXPECT_THAT(p.live, IsEmpty());
  // With the program scene unknown there is no program input, even though a camera is active.
  EXPECT_FALSE(ObsPicture(std::nullopt, {"Cam A"}, {{1, "Cam A"}}).program.has_value());
}

}  // namespace
}  // namespace cutledger
