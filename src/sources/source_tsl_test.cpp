#include "sources/source_tsl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_clock_test.h"
#include "files.h"
#include "network_loop.h"
#include "sources/source_table.h"
#include "test_util.h"
#include "tracker.h"

namespace cutledger {

// Readable failure messages for update lists.
void PrintTo(const TslTallyUpdate& u, std::ostream* os) {
  *os << (u.everyTally ? std::string("every") : std::to_string(u.key)) << (u.on ? " on" : " off");
}

namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// A 3.1 display message: header, control byte, 16 bytes of text.
Bytes Msg31(uint8_t address, uint8_t control) {
  Bytes m(tsl31DisplaySize, ' ');
  m[0] = static_cast<uint8_t>(0x80 | address);
  m[1] = control;
  return m;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 13-byte datagram whose byte count includes itself: one 8-byte message
// with flags 1, index 2 and the given control word.
Bytes Inclusive50(uint16_t control) {
  // clang-format off
  return {13, 0, 0, 0, 0, 8, 0, 1, 0, 2, 0,
          static_cast<uint8_t>(control), static_cast<uint8_t>(control >> 8)};
  // clang-format on
}

// A mixer's 5.0 message: INDEX, CONTROL, LENGTH, TEXT.
Bytes Msg50(uint16_t index, uint16_t control, const std::string& text = "CAM") {
  Bytes m = {static_cast<uint8_t>(index),       static_cast<uint8_t>(index >> 8),
             static_cast<uint8_t>(control),     static_cast<uint8_t>(control >> 8),
             static_cast<uint8_t>(text.size()), static_cast<uint8_t>(text.size() >> 8)};
  m.insert(m.end(), text.begin(), text.end());
  return m;
}

// A mixer's 5.0 packet around `messages`, PBC counting the bytes after itself.
Bytes Packet50(const Bytes& messages, uint8_t flags = 0, uint8_t version = 0) {
  size_t pbc = 4 + messages.size();
  Bytes p = {static_cast<uint8_t>(pbc), static_cast<uint8_t>(pbc >> 8), version, flags, 0, 0};
  p.insert(p.end(), messages.begin(), messages.end());
  return p;
}

// DLE/STX in front and every 0xFE doubled.
Bytes Wrap(const Bytes& packet) {
  Bytes out = {0xFE, 0x02};
  for (uint8_t b : packet) {
    out.push_back(b);
    if (b == 0xFE) out.push_back(0xFE);
  }
  return out;
}

// The example a mixer sends for index 2, right-hand tally red, text "CAM2".
const Bytes kCam3Example = {0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
                            0xC1, 0x00, 0x04, 0x00, 0x43, 0x41, 0x4D, 0x32};

Bytes ReadFixture() {
  auto data = ReadFile(testing::FixturePath("tsl/uhs500-message.umd"));
  EXPECT_TRUE(data.has_value()) << data.error().message;
  return data ? Bytes(data->begin(), data->end()) : Bytes{};
}

TslTallyUpdate On(int key) { return {.key = key, .on = true}; }
TslTallyUpdate Off(int key) { return {.key = key, .on = false}; }

struct ParseCase {
  std::string name;
  Bytes datagram;
  TslFormat format;
  std::vector<TslTallyUpdate> updates;
};

class TslParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TslParseTest, ReadsTallies) {
  const ParseCase& c = GetParam();
  TslDatagram got = ParseTslDatagram(c.datagram);
  EXPECT_EQ(got.format, c.format);
  EXPECT_THAT(got.updates, ElementsAreArray(c.updates));
}

// A 3.1 display message with a 16-character label.
Bytes Label31(uint8_t address, uint8_t control, std::string label) {
  label.resize(16, ' ');
  Bytes m = {static_cast<uint8_t>(0x80 | address), control};
  m.insert(m.end(), label.begin(), label.end());
  return m;
}

// A tally router's fixed block: 8 displays from address 16, brightness 0,
// only the second one's program tally lit; the first label is `first`.
Bytes RouterBlock(const std::string& first) {
  Bytes out = Label31(16, 0x00, first);
  for (uint8_t a = 17; a < 24; ++a)
    out = Cat({out, Label31(a, a == 17 ? 0x01 : 0x00, "CAM " + std::to_string(a))});
  return out;
}

const std::vector<TslTallyUpdate> kRouterUpdates = {Off(16), On(17),  Off(18), Off(19),
                                                    Off(20), Off(21), Off(22), Off(23)};

// A compact 5.0 datagram of 144 bytes that is also a sound 3.1 sequence: one
// message (index 2, red) whose text puts 0x80 or more at every 18th byte.
Bytes Inclusive50Like31() {
  Bytes d = {0x90, 0x00, 0x00, 0x00, 0x00, 139, 0, 1, 0, 2, 0, 1, 0};
  d.resize(144, 0xA0);
  return d;
}

Bytes Truncated(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

Bytes WithByte(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    TslTable, TslParseTest,
    ::testing::Values(
        ParseCase{"Empty", {}, tslFormat31, {}},
        ParseCase{"V31Address0On", Msg31(0, 0x01), tslFormat31, {On(0)}},
        ParseCase{"V31PreviewOnlyIsOff", Msg31(4, 0x32), tslFormat31, {Off(4)}},
        ParseCase{"V31HeaderBit7NotChecked", WithByte(Msg31(5, 1), 0, 5), tslFormat31, {On(5)}},
        ParseCase{"V31TwoMessages", Cat({Msg31(0, 1), Msg31(1, 1)}), tslFormat31, {On(0), On(1)}},
        ParseCase{"V31TrailingShortPartIgnored",
                  Truncated(Cat({Msg31(0, 1), Msg31(1, 1)}), 35),
                  tslFormat31,
                  {On(0)}},
        ParseCase{"V31SeventeenBytes", Truncated(Msg31(0, 1), 17), tslFormat31, {}},
        ParseCase{"InclusiveRed", Inclusive50(tsl50TallyRed), tslFormat50Inclusive, {On(2)}},
        ParseCase{
            "InclusiveGreenIsOff", Inclusive50(tsl50TallyGreen), tslFormat50Inclusive, {Off(2)}},
        ParseCase{
            "InclusiveAmberIsOff", Inclusive50(tsl50TallyAmber), tslFormat50Inclusive, {Off(2)}},
        ParseCase{"InclusiveTextTallyRed",
                  Inclusive50(tsl50TallyRed << 2),
                  tslFormat50Inclusive,
                  {On(2)}},
        ParseCase{"InclusiveLeftTallyRedRightGreen",
                  Inclusive50(tsl50TallyRed << 4 | tsl50TallyGreen),
                  tslFormat50Inclusive,
                  {On(2)}},
        ParseCase{"InclusiveNoControlFlagIsOff",
                  {11, 0, 0, 0, 0, 6, 0, 0, 0, 7, 0},
                  tslFormat50Inclusive,
                  {Off(7)}},
        ParseCase{"InclusiveControlWordOutsideMessage",
                  {11, 0, 0, 0, 0, 6, 0, 1, 0, 7, 0},
                  tslFormat50Inclusive,
                  {}},
        ParseCase{"InclusiveMessageTooShort",
                  {11, 0, 0, 0, 0, 5, 0, 0, 0, 7, 0},
                  tslFormat50Inclusive,
                  {}},
        ParseCase{"InclusiveSecondMessagePastEnd",
                  {19, 0, 0, 0, 0, 8, 0, 1, 0, 2, 0, 1, 0, 100, 0, 1, 0, 3, 0},
                  tslFormat50Inclusive,
                  {On(2)}},
        ParseCase{"InclusiveIndexFFFFIsAKey",
                  {13, 0, 0, 0, 0, 8, 0, 1, 0, 0xFF, 0xFF, 1, 0},
                  tslFormat50Inclusive,
                  {On(0xFFFF)}},
        ParseCase{
            "InclusiveUnknownVersionReadAs31", WithByte(Inclusive50(1), 2, 0x40), tslFormat31, {}},
        ParseCase{"MixerExample", kCam3Example, tslFormat50, {On(2)}},
        ParseCase{
            "MixerSeveralMessages",
            Packet50(Cat({Msg50(0, 0x31), Msg50(1, 0x08), Msg50(3, 0x10, ""), Msg50(4, 0x00)})),
            tslFormat50,
            {On(0), Off(1), On(3), Off(4)}},
        ParseCase{"MixerUtf16TextFlag",
                  Packet50(Msg50(6, 0x01, std::string("C\0A\0M\0", 6)), 0x01),
                  tslFormat50,
                  {On(6)}},
        ParseCase{"MixerControlDataChangesNothing",
                  Packet50(Cat({Msg50(1, 0x8001), Msg50(2, 0x01)})),
                  tslFormat50,
                  {On(2)}},
        ParseCase{
            "MixerScreenControlChangesNothing", Packet50(Msg50(1, 0x01), 0x02), tslFormat50, {}},
        ParseCase{"MixerBroadcastIndex",
                  Packet50(Msg50(0xFFFF, 0x00)),
                  tslFormat50,
                  {{.key = 0xFFFF, .on = false, .everyTally = true}}},
        ParseCase{"MixerTextLongerThanDatagram",
                  Packet50(Cat({Msg50(1, 1), Bytes{2, 0, 1, 0, 50, 0, 'A'}})),
                  tslFormat50,
                  {On(1)}},
        ParseCase{"MixerHeaderOnly", Packet50({}), tslFormat50, {}},
        ParseCase{"MixerTrailingBytesIgnored",
                  Packet50(Cat({Msg50(1, 1), Bytes{0, 0, 0}})),
                  tslFormat50,
                  {On(1)}},
        ParseCase{"MixerUnknownVersionReadAs31",
                  Packet50(Msg50(16, 0x01, "ABCDEFGHIJKL"), 0, 1),
                  tslFormat31,
                  {Off(22)}},
        ParseCase{"WrappedWithStuffing",
                  Wrap(Packet50(Cat({Msg50(0xFE, 0x01, "\xFE"), Msg50(3, 0x04)}))),
                  tslFormat50Wrapped,
                  {On(0xFE), On(3)}},
        ParseCase{"WrappedLoneDle",
                  Cat({Bytes{0xFE, 0x02}, Packet50(Msg50(0xFE, 0x01))}),
                  tslFormatBroken,
                  {}},
        ParseCase{"WrappedTrailingDle",
                  Cat({Wrap(Packet50(Msg50(1, 0x01, "CAM1"))), Bytes{0xFE}}),
                  tslFormatBroken,
                  {}},
        // 18 bytes from 0xFE: one 3.1 message for address 126 as well.
        ParseCase{"WrappedTrailingDleThatIsSound31",
                  Cat({Wrap(Packet50(Msg50(1, 0x01))), Bytes{0xFE}}),
                  tslFormat31,
                  {Off(126)}},
        ParseCase{"WrappedWrongCount",
                  Wrap(WithByte(Packet50(Msg50(1, 0x01)), 0, 99)),
                  tslFormatBroken,
                  {}},
        // 3.1 datagrams that look like 5.0 by accident are read as 3.1.
        ParseCase{"V31RouterBlockLabelWithSpace", RouterBlock("  WIDE"), tslFormat31,
                  kRouterUpdates},
        ParseCase{"V31RouterBlockLabelWithDigit", RouterBlock("1 WIDE"), tslFormat31,
                  kRouterUpdates},
        ParseCase{"V31Address126OnPreviewLooksFramed",
                  Cat({Label31(126, 0x02, "CAM 127"), Label31(3, 0x01, "CAM 4")}),
                  tslFormat31,
                  {Off(126), On(3)}},
        ParseCase{"V31Address126FramedButNot31",
                  Truncated(Cat({Label31(126, 0x02, "X"), Label31(3, 1, "Y")}), 35),
                  tslFormatBroken,
                  {}},
        ParseCase{"InclusiveThatIsAlsoSound31KeepsIts50Reading",
                  Inclusive50Like31(),
                  tslFormat50Inclusive,
                  {On(2)}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// The mixer's recorded datagram: 41 messages, and the two tallies lit red are
// the program source (index 1) and the program bus output (index 201).
TEST(TslRecordedTest, MixerDatagram) {
  Bytes datagram = ReadFixture();
  ASSERT_EQ(datagram.size(), 744u);
  TslDatagram got = ParseTslDatagram(datagram);
  EXPECT_EQ(got.format, tslFormat50);
  ASSERT_EQ(got.updates.size(), 41u);
  std::vector<int> lit;
  for (const TslTallyUpdate& u : got.updates) {
    EXPECT_FALSE(u.everyTally);
    if (u.on) lit.push_back(u.key);
  }
  EXPECT_THAT(lit, ElementsAre(1, 201));
  EXPECT_EQ(got.updates.front(), On(1));
  EXPECT_EQ(got.updates[1], Off(2));  // preview: text tally green
}

struct TableStep {
  std::vector<TslTallyUpdate> updates;
  std::vector<int64_t> live;
  std::optional<int64_t> program;
};

void RunSteps(const std::vector<TableStep>& steps) {
  TslTallyTable table;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    table.Apply(steps[i].updates);
    EXPECT_THAT(table.LiveSources(), ElementsAreArray(steps[i].live));
    EXPECT_EQ(table.ProgramInput(), steps[i].program);
  }
}

TEST(TslTallyTableTest, LatestOnIsProgramAndFallsBack) {
  RunSteps({
      {{On(0)}, {1}, 1},
      {{On(1)}, {1, 2}, 2},
      {{Off(1)}, {1}, 1},
      {{Off(0)}, {}, std::nullopt},
      {{On(0), On(1)}, {1, 2}, 2},   // within a datagram the last one wins
      {{On(0)}, {1, 2}, 2},          // repeating a lit tally is no new cut
      {{On(5), Off(5)}, {1, 2}, 1},  // the program tally went off: the lowest lit one
      {{Off(1), On(9)}, {1, 10}, 10},
      {{Off(9)}, {1}, 1},
  });
}

TEST(TslTallyTableTest, FallbackPicksLowestLitTally) {
  RunSteps({
      {{On(7), On(3), On(5)}, {4, 6, 8}, 6},
      {{Off(5)}, {4, 8}, 4},
  });
}

TEST(TslTallyTableTest, BroadcastReachesEveryKnownTally) {
  TslTallyUpdate allOn{.key = 0xFFFF, .on = true, .everyTally = true};
  TslTallyUpdate allOff{.key = 0xFFFF, .on = false, .everyTally = true};
  RunSteps({
      {{allOn}, {}, std::nullopt},  // nothing known yet
      {{On(0), Off(3)}, {1}, 1},
      {{allOff}, {}, std::nullopt},
      {{allOn}, {1, 4}, 4},
  });
}

// A broadcast that lights nothing new names no new program, however many
// broadcasts come before it in the datagram; one that lights tallies makes the
// highest of them the newest, tallies learnt after it aside.
TEST(TslTallyTableTest, EveryBroadcastOfADatagramTakesEffectInTurn) {
  TslTallyUpdate allOn{.key = 0xFFFF, .on = true, .everyTally = true};
  TslTallyUpdate allOff{.key = 0xFFFF, .on = false, .everyTally = true};
  RunSteps({
      // The first broadcast lights 1; the second only what is already lit.
      {{On(0), Off(1), allOn, On(201), allOn}, {1, 2, 202}, 202},
      // The last broadcast lights 1 again, and nothing else.
      {{allOff, On(3), allOn, On(1), Off(1), allOn}, {1, 2, 4, 202}, 2},
      // After a broadcast off: the one on lights every tally known by then but
      // 400 (lit before it); 350 only comes after it.
      {{allOff, On(400), allOn, Off(350), Off(400)}, {1, 2, 4, 202}, 202},
      {{allOff, On(7), allOn, allOn, Off(7)}, {1, 2, 4, 202, 351, 401}, 401},
  });
}

// A datagram's changes, however they mix broadcasts with single tallies, leave
// the table as they do applied one at a time.
TEST(TslTallyTableTest, ADatagramActsAsItsChangesOneAtATime) {
  const int keys[] = {0, 1, 2, 3, 5, 9, 64, 127, 200};
  std::mt19937 random(7);
  TslTallyTable whole, single;
  for (int datagram = 0; datagram < 20000; ++datagram) {
    // Fresh tables now and then, so that datagrams often learn keys.
    if (datagram % 3 == 0) whole = single = TslTallyTable();
    std::vector<TslTallyUpdate> updates(random() % 16);
    for (TslTallyUpdate& u : updates) {
      u.on = random() % 2 == 0;
      if (random() % 4 == 0) {
        u = {.key = 0xFFFF, .on = u.on, .everyTally = true};
      } else {
        u.key = keys[random() % std::size(keys)];
      }
    }
    whole.Apply(updates);
    for (const TslTallyUpdate& u : updates) single.Apply(std::span(&u, 1));
    ASSERT_EQ(whole.LiveSources(), single.LiveSources()) << "datagram " << datagram;
    ASSERT_EQ(whole.ProgramInput(), single.ProgramInput()) << "datagram " << datagram;
  }
}

// ---- over real UDP on loopback ----

bool WaitFor(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

void SendTo(const char* host, int port, const Bytes& datagram) {
  bool v6 = std::string(host).find(':') != std::string::npos;
  int sock = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_storage addr{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a->sin_addr);
    len = sizeof *a;
  }
  ssize_t sent =
      sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), len);
  close(sock);
  ASSERT_EQ(sent, static_cast<ssize_t>(datagram.size()));
}

struct UdpStep {
  std::string name;
  std::vector<Bytes> datagrams;  // sent in order; the last one changes the state
  std::vector<int64_t> live;
  std::optional<int64_t> program;
};

std::vector<int64_t> Sorted(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Sends each step's datagrams and waits until the listener shows the step's
// state. Every step ends in a different state, so a pass means the datagrams
// before the last one had exactly the expected (often no) effect.
void RunUdpSteps(TslSource& source, const std::vector<UdpStep>& steps) {
  for (const UdpStep& step : steps) {
    SCOPED_TRACE(step.name);
    for (const Bytes& d : step.datagrams) SendTo("127.0.0.1", source.LocalPort(), d);
    bool reached = WaitFor([&] {
      return Sorted(source.GetPicture().live) == step.live &&
             source.GetPicture().program == step.program;
    });
    EXPECT_TRUE(reached) << "program " << source.GetPicture().program.value_or(-1);
    EXPECT_THAT(source.GetPicture().live, UnorderedElementsAreArray(step.live));
  }
}

// A mixer packet of about 3.6 kB whose last message switches index 11 on.
Bytes LongPacket() {
  Bytes messages;
  for (uint16_t index = 300; index < 500; ++index)
    messages = Cat({messages, Msg50(index, 0x00, "INPUT NAME T")});
  return Packet50(Cat({messages, Msg50(11, 0x01)}));
}

TEST(TslSourceTest, ReadsDatagramsOverUdp) {
  auto source = NewTslSource(0);
  ASSERT_TRUE(source->Connect().has_value());
  EXPECT_TRUE(source->GetPicture().connected);
  EXPECT_THAT(source->GetPicture().live, IsEmpty());
  EXPECT_FALSE(source->GetPicture().program.has_value());
  RunUdpSteps(
      *source,
      {
          {"address 0 on", {Msg31(0, 0x01)}, {1}, 1},
          {"address 0 and 1 on", {Cat({Msg31(0, 1), Msg31(1, 1)})}, {1, 2}, 2},
          {"address 1 off", {Msg31(1, 0)}, {1}, 1},
          {"address 0 off", {Msg31(0, 0)}, {}, std::nullopt},
          {"17 bytes change nothing", {Truncated(Msg31(3, 1), 17), Msg31(5, 1)}, {6}, 6},
          {"inclusive red", {Inclusive50(tsl50TallyRed)}, {3, 6}, 3},
          {"inclusive green", {Inclusive50(tsl50TallyGreen)}, {6}, 6},
          {"inclusive red again", {Inclusive50(tsl50TallyRed)}, {3, 6}, 3},
          {"inclusive flags 0", {{11, 0, 0, 0, 0, 6, 0, 0, 0, 2, 0}}, {6}, 6},
          {"mixer example", {kCam3Example}, {3, 6}, 3},
          {"mixer control data, screen control, bad stuffing",
           {Packet50(Msg50(7, 0x8001)), Packet50(Msg50(8, 0x01), 0x02),
            Cat({Bytes{0xFE, 0x02}, Packet50(Msg50(0xFE, 0x01))}), Packet50(Msg50(9, 0x01))},
           {3, 6, 10},
           10},
          {"wrapped with stuffing", {Wrap(Packet50(Msg50(0xFE, 0x01)))}, {3, 6, 10, 255}, 255},
          {"broadcast off", {Packet50(Msg50(0xFFFF, 0x00))}, {}, std::nullopt},
          {"recorded mixer datagram", {ReadFixture()}, {2, 202}, 202},
          {"mixer bus output off", {Packet50(Msg50(201, 0x00))}, {2}, 2},
          {"long datagram read whole", {LongPacket()}, {2, 12}, 12},
      });
  source->Close();
  EXPECT_FALSE(source->GetPicture().connected);
}

// ---- over TCP on loopback ----

// A connected TCP socket to `port` on 127.0.0.1.
int ConnectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void SendAll(int fd, const Bytes& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Whether the listener closed `fd` within ten seconds.
bool ClosedByPeer(int fd) {
  pollfd p{.fd = fd, .events = POLLIN};
  if (poll(&p, 1, 10000) <= 0) return false;
  char c;
  return recv(fd, &c, 1, 0) <= 0;
}

bool Shows(TslSource& source, std::vector<int64_t> live, std::optional<int64_t> program) {
  return WaitFor([&] {
    return Sorted(source.GetPicture().live) == live && source.GetPicture().program == program;
  });
}

TEST(TslSourceTest, TcpSendersShareOneTableAndGarbageClosesOnlyItsSender) {
  auto source = NewTslSource(0);
  ASSERT_TRUE(source->Connect().has_value());
  const int port = source->LocalPort();
  int v31 = ConnectTcp(port), v50 = ConnectTcp(port);
  SendAll(v31, Msg31(0, 1));
  EXPECT_TRUE(Shows(*source, {1}, 1));
  // A 5.0 packet split over two writes, with a doubled 0xFE.
  Bytes framed = Wrap(Packet50(Msg50(0xFE, 0x01)));
  SendAll(v50, Bytes(framed.begin(), framed.begin() + 5));
  SendAll(v50, Bytes(framed.begin() + 5, framed.end()));
  EXPECT_TRUE(Shows(*source, {1, 255}, 255));

  int garbage = ConnectTcp(port);
  SendAll(garbage, Bytes{'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'});
  EXPECT_TRUE(ClosedByPeer(garbage));
  close(garbage);

  // Both senders go on being heard; a datagram still counts as well.
  SendAll(v31, Cat({Msg31(0, 0), Msg31(2, 1)}));
  EXPECT_TRUE(Shows(*source, {3, 255}, 3));
  SendAll(v50, Wrap(Packet50(Msg50(0xFE, 0x00))));
  EXPECT_TRUE(Shows(*source, {3}, 3));
  SendTo("127.0.0.1", port, Msg31(5, 1));
  EXPECT_TRUE(Shows(*source, {3, 6}, 6));
  close(v31);
  close(v50);
  source->Close();
  EXPECT_FALSE(source->GetPicture().connected);
}

TEST(TslSourceTest, TakenPortIsAnError) {
  auto first = NewTslSource(0);
  ASSERT_TRUE(first->Connect().has_value());
  int port = first->LocalPort();
  auto second = NewTslSource(port);
  Result<void> err = second->Connect();
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().message, StartsWith("tsl listen on :" + std::to_string(port) + ": "));
  EXPECT_THAT(err.error().message, HasSubstr("in use"));
  EXPECT_FALSE(second->GetPicture().connected);
  second->Close();  // closing a listener that never listened is harmless
}

TEST(TslSourceTest, PortsOutsideTheRangeAreRefused) {
  for (int64_t port : {int64_t{70000}, int64_t{65536}, int64_t{-1}, (int64_t{1} << 32) + 40001}) {
    auto source = NewTslSource(port);
    Result<void> err = source->Connect();
    ASSERT_FALSE(err.has_value()) << port;
    EXPECT_EQ(err.error().message, "tsl listen on :" + std::to_string(port) + ": invalid port");
    EXPECT_FALSE(source->GetPicture().connected);
  }
}

// A socket of `type` bound to `local` (port 0), or -1 when `local` is no
// address of this machine.
int SocketFrom(const char* local, int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, local, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in Loopback(const char* host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

void SendFrom(const char* from, const char* to, int port, const Bytes& datagram) {
  int fd = SocketFrom(from, SOCK_DGRAM);
  ASSERT_GE(fd, 0) << from;
  sockaddr_in a = Loopback(to, port);
  EXPECT_EQ(
      sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
      static_cast<ssize_t>(datagram.size()));
  close(fd);
}

// A TCP socket from `from` to `to`:`port`; -1 when the connection is refused.
int ConnectFrom(const char* from, const char* to, int port) {
  int fd = SocketFrom(from, SOCK_STREAM);
  sockaddr_in a = Loopback(to, port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Linux answers the whole of 127.0.0.0/8 on loopback; elsewhere there is no
// second local address to try.
bool HasSecondLoopback() {
  int fd = SocketFrom("127.0.0.2", SOCK_DGRAM);
  if (fd < 0) return false;
  close(fd);
  return true;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A sender that is not listed changes nothing, over UDP or TCP (its
// connection is closed unread), while a listed one counts; each is logged
// once however often it sends. The listener is built from the configuration
// as the program builds it.
TEST(TslSourceTest, OnlyListedSendersCount) {
  if (!HasSecondLoopback()) GTEST_SKIP() << "127.0.0.2 is no local address here";
  Config config;
  config.TslSenders = {"127.0.0.1"};
  auto source = std::dynamic_pointer_cast<TslSource>(FindSourceKind("tsl")->Create(config));
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(source->Connect().has_value());
  const int port = source->LocalPort();
  ::testing::internal::CaptureStderr();

  // Datagrams of one listener are read in order: the forged one comes first.
  SendFrom("127.0.0.2", "127.0.0.1", port, Msg31(1, 1));
  SendFrom("127.0.0.1", "127.0.0.1", port, Msg31(0, 1));
  EXPECT_TRUE(Shows(*source, {1}, 1));

  int forged = ConnectFrom("127.0.0.2", "127.0.0.1", port);
  ASSERT_GE(forged, 0);
  (void)send(forged, Msg31(2, 1).data(), tsl31DisplaySize, MSG_NOSIGNAL);
  EXPECT_TRUE(ClosedByPeer(forged));
  close(forged);
  int allowed = ConnectFrom("127.0.0.1", "127.0.0.1", port);
  ASSERT_GE(allowed, 0);
  SendAll(allowed, Cat({Msg31(0, 0), Msg31(3, 1)}));
  EXPECT_TRUE(Shows(*source, {4}, 4));
  close(allowed);
  source->Close();

  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "TSL from 127.0.0.1\n"), 1u) << log;
  EXPECT_EQ(Count(log, "TSL from 127.0.0.2 ignored: not in tsl_senders\n"), 1u) << log;
}

// However many addresses datagrams claim to come from, the log names only
// the first kTslMaxLoggedSenders of them.
TEST(TslSourceTest, OnlySoManySendersAreLogged) {
  if (!HasSecondLoopback()) GTEST_SKIP() << "127.0.0.2 is no local address here";
  NetworkLoop loop;
  TslSource source(0, {}, loop);
  ASSERT_TRUE(source.Connect().has_value());
  ::testing::internal::CaptureStderr();
  // One datagram at a time, each lighting its own index, so that none is
  // lost to a full receive buffer.
  for (uint16_t i = 0; i < kTslMaxLoggedSenders + 20; ++i) {
    std::string from = fmt::format("127.0.{}.{}", 1 + i / 200, 1 + i % 200);
    SendFrom(from.c_str(), "127.0.0.1", source.LocalPort(), Packet50(Msg50(i, 0x01)));
    ASSERT_TRUE(WaitFor([&] { return source.GetPicture().program == i + 1; })) << from;
  }
  source.Close();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "TSL from "), kTslMaxLoggedSenders) << log;
}

// The change notice runs on the network loop; a Close from there (a reload
// switching away) ends the listener and its senders at once, and another
// listener on the same loop goes on.
TEST(TslSourceTest, CloseFromTheChangeNoticeLeavesAnotherListenerAlone) {
  NetworkLoop loop;
  TslSource closing(0, {}, loop), other(0, {}, loop);
  ASSERT_TRUE(closing.Connect().has_value());
  ASSERT_TRUE(other.Connect().has_value());
  std::atomic<bool> closed{false};
  closing.SetOnChange([&](const TallyPicture&) {
    closing.Close();
    closed = true;
  });
  int fd = ConnectTcp(closing.LocalPort());
  SendAll(fd, Msg31(0, 1));
  EXPECT_TRUE(WaitFor([&] { return closed.load(); }));
  EXPECT_TRUE(ClosedByPeer(fd));
  close(fd);
  EXPECT_FALSE(closing.GetPicture().connected);
  EXPECT_EQ(closing.GetPicture().program, 1);

  SendTo("127.0.0.1", other.LocalPort(), Msg31(2, 1));
  EXPECT_TRUE(Shows(other, {3}, 3));
  EXPECT_TRUE(other.GetPicture().connected);
}

// Bound to 127.0.0.1, the listener is not reached through another local
// address; a bind address that is none is refused.
TEST(TslSourceTest, ListensOnlyOnTheBindAddress) {
  auto bad = NewTslSource(0, {.bind = "mixer"});
  Result<void> err = bad->Connect();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message, "tsl listen on mixer:0: invalid address");

  if (!HasSecondLoopback()) GTEST_SKIP() << "127.0.0.2 is no local address here";
  auto source = NewTslSource(0, {.bind = "127.0.0.1"});
  ASSERT_TRUE(source->Connect().has_value());
  const int port = source->LocalPort();
  EXPECT_EQ(ConnectFrom("127.0.0.1", "127.0.0.2", port), -1);
  SendFrom("127.0.0.1", "127.0.0.2", port, Msg31(1, 1));
  SendFrom("127.0.0.1", "127.0.0.1", port, Msg31(0, 1));
  EXPECT_TRUE(Shows(*source, {1}, 1));
  int fd = ConnectFrom("127.0.0.1", "127.0.0.1", port);
  ASSERT_GE(fd, 0);
  SendAll(fd, Msg31(4, 1));
  EXPECT_TRUE(Shows(*source, {1, 5}, 5));
  close(fd);
}

// A port that was free a moment ago, for listeners that must keep their port
// across Close and Connect.
int FreePort() {
  auto probe = NewTslSource(0);
  EXPECT_TRUE(probe->Connect().has_value());
  int port = probe->LocalPort();
  probe->Close();
  return port;
}

TEST(TslSourceTest, CloseTwiceThenConnectAgainKeepsTheTable) {
  int port = FreePort();
  auto source = NewTslSource(port);
  ASSERT_TRUE(source->Connect().has_value());
  RunUdpSteps(*source, {{"address 4 on", {Msg31(4, 1)}, {5}, 5}});
  source->Close();
  source->Close();
  EXPECT_FALSE(source->GetPicture().connected);
  EXPECT_EQ(source->GetPicture().program, 5);

  // The port is free again at once, and a new listener may take it.
  auto other = NewTslSource(port);
  ASSERT_TRUE(other->Connect().has_value());
  other->Close();

  auto again = NewTslSource(port);
  ASSERT_TRUE(again->Connect().has_value());
  again->Close();
  ASSERT_TRUE(source->Connect().has_value());
  EXPECT_EQ(source->LocalPort(), port);
  EXPECT_TRUE(source->GetPicture().connected);
  EXPECT_TRUE(source->Connect().has_value());  // already listening: nothing to do
  RunUdpSteps(*source, {{"address 6 on", {Msg31(6, 1)}, {5, 7}, 7}});
}

TEST(TslSourceTest, ListensOnIpv6Too) {
  int probe = socket(AF_INET6, SOCK_DGRAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6";
  close(probe);
  auto source = NewTslSource(0);
  ASSERT_TRUE(source->Connect().has_value());
  SendTo("::1", source->LocalPort(), kCam3Example);
  EXPECT_TRUE(WaitFor([&] { return source->GetPicture().program == 3; }));
}

TEST(TslSourceTest, CloseWhileDatagramsArrive) {
  int port = FreePort();
  auto source = NewTslSource(port);
  ASSERT_TRUE(source->Connect().has_value());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    Bytes datagram = ReadFixture();
    while (!stop) {
      SendTo("127.0.0.1", port, datagram);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 20; ++i) {
    source->GetPicture();
    source->Close();
    ASSERT_TRUE(source->Connect().has_value());
  }
  EXPECT_TRUE(WaitFor([&] { return source->GetPicture().program == 202; }));
  stop = true;
  sender.join();
}

// A camera cut to for a moment went to air and must count, however short:
// each datagram is counted as it arrives, not at the next timer poll.
TEST(TslSourceTest, TrackerCountsFlashCutsAsTheyArrive) {
  auto source = NewTslSource(0);
  ASSERT_TRUE(source->Connect().has_value());
  Config config;
  config.Cameras = std::vector<CameraConfig>{{1, "Cam 1"}, {2, "Cam 2"}};
  Tracker tracker(source, config);
  const int port = source->LocalPort();
  SendTo("127.0.0.1", port, Msg31(0, 1));
  ASSERT_TRUE(WaitFor([&] { return tracker.IsConnected(); }));
  constexpr int flashes = 5;
  for (int i = 0; i < flashes; ++i) {
    SendTo("127.0.0.1", port, Cat({Msg31(0, 0), Msg31(1, 1)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SendTo("127.0.0.1", port, Cat({Msg31(1, 0), Msg31(0, 1)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(WaitFor([&] { return tracker.GetStats().TotalCuts == 2 * flashes; }))
      << tracker.GetStats().TotalCuts;
  auto stats = tracker.GetStats();
  EXPECT_EQ(stats.Cameras[1].CutCount, flashes);
  EXPECT_EQ(stats.Cameras[0].CutCount, flashes);
  EXPECT_FALSE(stats.Cameras[1].IsLive);
  source->Close();
}

// Lowers this process's descriptor limit to the descriptors open now for a
// scope, so that opening one more (an accept, say) fails with EMFILE.
class NoMoreDescriptors {
 public:
  NoMoreDescriptors() {
    getrlimit(RLIMIT_NOFILE, &old_);
    const int lowestFree = dup(0);
    close(lowestFree);
    rlimit limit = old_;
    limit.rlim_cur = static_cast<rlim_t>(lowestFree);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~NoMoreDescriptors() { setrlimit(RLIMIT_NOFILE, &old_); }
  NoMoreDescriptors(const NoMoreDescriptors&) = delete;
  NoMoreDescriptors& operator=(const NoMoreDescriptors&) = delete;

 private:
  rlimit old_{};
};

// Sends this process's stderr into a pipe for a scope; reading it needs no
// new descriptor, unlike gtest's capture.
class StderrPipe {
 public:
  StderrPipe() {
    EXPECT_EQ(pipe2(ends_, O_CLOEXEC | O_NONBLOCK), 0);
    saved_ = dup(2);
    dup2(ends_[1], 2);
  }
  ~StderrPipe() {
    dup2(saved_, 2);
    close(saved_);
    close(ends_[0]);
    close(ends_[1]);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  /// Everything written so far.
  const std::string& Read() {
    char chunk[4096];
    ssize_t n;
    while ((n = read(ends_[0], chunk, sizeof chunk)) > 0) text_.append(chunk, size_t(n));
    return text_;
  }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

// Accepting fails while the process is out of descriptors. The listener then
// waits for the clock rather than trying again at once (which would keep the
// shared loop busy), logs the outage once, and takes the waiting sender as
// soon as it tries again with descriptors free.
TEST(TslSourceTest, FailedAcceptWaitsAndThenTakesTheSender) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes need descriptors of their own (UBSan opens a
  // pipe to check an object's memory when the failure is logged), which this
  // test takes away: it runs in the plain build only.
  GTEST_SKIP() << "needs every descriptor, which the sanitizers' runtimes use too";
#endif
  auto clock = std::make_shared<testing::FakeClock>();
  NetworkLoop loop;
  TslSource source(0, {}, loop, clock);
  ASSERT_TRUE(source.Connect().has_value());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(source.LocalPort()));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  StderrPipe log;
  {
    NoMoreDescriptors limit;
    // The kernel completes the connection; the listener's accept fails.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    SendAll(client, Msg31(2, 1));
    ASSERT_TRUE(WaitFor([&] { return log.Read().find("TSL accept failed") != std::string::npos; }))
        << log.Read();
    // It goes on failing as the clock moves on, logged only the once.
    for (int round = 0; round < 3; ++round) {
      clock->Advance(kTslAcceptRetry);
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(loop.RunAndWait([] {}));
    }
    EXPECT_EQ(source.GetPicture().program, std::nullopt);
  }
  // Descriptors are free again, but the clock has not moved: no new try yet.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(loop.RunAndWait([] {}));
  EXPECT_EQ(source.GetPicture().program, std::nullopt);
  clock->Advance(kTslAcceptRetry);
  EXPECT_TRUE(Shows(source, {3}, 3));
  EXPECT_EQ(Count(log.Read(), "TSL accept failed"), 1u) << log.Read();
  EXPECT_THAT(log.Read(), HasSubstr("Too many open files"));
  close(client);
  source.Close();
}

// Beyond the limit a newcomer takes the place of the sender silent the
// longest; one that leaves makes room without a replacement.
TEST(TslSourceTest, TcpSendersBeyondTheLimitReplaceTheSilentOnes) {
  NetworkLoop loop;
  TslSource source(0, {}, loop);
  ASSERT_TRUE(source.Connect().has_value());
  const int port = source.LocalPort();
  std::vector<int> senders;
  std::vector<int64_t> live;
  // One after the other, so that each has been heard before the next talks.
  for (size_t i = 0; i < kTslMaxTcpSenders; ++i) {
    senders.push_back(ConnectTcp(port));
    SendAll(senders.back(), Msg31(static_cast<uint8_t>(i), 1));
    live.push_back(static_cast<int64_t>(i) + 1);
    ASSERT_TRUE(Shows(source, live, live.back())) << i;
  }
  // Sender 0 talks again: sender 1 is now the one silent the longest.
  SendAll(senders[0], Msg31(0, 0));
  live.erase(live.begin());
  ASSERT_TRUE(Shows(source, live, 64));

  int extra = ConnectTcp(port);
  SendAll(extra, Msg31(100, 1));
  live.push_back(101);
  EXPECT_TRUE(Shows(source, live, 101));
  EXPECT_TRUE(ClosedByPeer(senders[1]));
  SendAll(senders[0], Msg31(0, 1));
  live.insert(live.begin(), 1);
  EXPECT_TRUE(Shows(source, live, 1));

  // A sender of garbage is closed, which frees its place: the next one takes
  // it, and sender 2, silent the longest now, stays.
  SendAll(senders[5], Bytes{'G', 'E', 'T'});
  EXPECT_TRUE(ClosedByPeer(senders[5]));
  int next = ConnectTcp(port);
  SendAll(next, Msg31(101, 1));
  live.push_back(102);
  EXPECT_TRUE(Shows(source, live, 102));
  SendAll(senders[2], Msg31(2, 0));
  live.erase(std::find(live.begin(), live.end(), 3));
  EXPECT_TRUE(Shows(source, live, 102));
  close(next);
  close(extra);
  for (int fd : senders) close(fd);
}

// Silent connections, any number of them, cannot keep out a sender that
// talks, nor push out one that has talked: a newcomer replaces the oldest
// connection that never sent a byte. The replacements are logged once.
TEST(TslSourceTest, SilentConnectionsMakeWayForSendersThatTalk) {
  NetworkLoop loop;
  TslSource source(0, {}, loop);
  ASSERT_TRUE(source.Connect().has_value());
  const int port = source.LocalPort();
  StderrPipe log;
  int early = ConnectTcp(port);
  SendAll(early, Msg31(0, 1));
  ASSERT_TRUE(Shows(source, {1}, 1));

  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(ConnectTcp(port));
  int late = ConnectTcp(port);
  SendAll(late, Msg31(5, 1));
  EXPECT_TRUE(Shows(source, {1, 6}, 6));
  EXPECT_TRUE(ClosedByPeer(silent.front()));
  SendAll(early, Msg31(0, 0));
  EXPECT_TRUE(Shows(source, {6}, 6));
  EXPECT_EQ(Count(log.Read(), "silent the longest"), 1u) << log.Read();
  EXPECT_THAT(log.Read(), HasSubstr("TSL: all 64 TCP connections taken"));
  close(early);
  close(late);
  for (int fd : silent) close(fd);
  source.Close();
}

}  // namespace
}  // namespace cutledger
