#include "sources/tsl_stream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sources/source_tsl.h"

namespace cutledger {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Msg31(uint8_t address, uint8_t control) {
  Bytes m(tsl31DisplaySize, ' ');
  m[0] = static_cast<uint8_t>(0x80 | address);
  m[1] = control;
  return m;
}

// A standard 5.0 packet with one message for `index`, DLE/STX framed.
Bytes Framed50(uint16_t index, uint16_t control, uint8_t version = 0) {
  Bytes packet = {10,
                  0,
                  version,
                  0,
                  0,
                  0,
                  static_cast<uint8_t>(index),
                  static_cast<uint8_t>(index >> 8),
                  static_cast<uint8_t>(control),
                  static_cast<uint8_t>(control >> 8),
                  0,
                  0};
  Bytes out = {0xFE, 0x02};
  for (uint8_t b : packet) {
    out.push_back(b);
    if (b == 0xFE) out.push_back(0xFE);
  }
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct StreamCase {
  std::string name;
  std::vector<Bytes> reads;  // fed one after the other
  size_t messages;           // complete messages after the last read
  bool sound;                // the stream is still TSL
};

TEST(TslStreamReader, CutsMessages) {
  const Bytes a = Msg31(1, 1), b = Msg31(2, 0);
  const Bytes p = Framed50(3, 1), q = Framed50(0xFE, 1);  // q has a doubled 0xFE
  const StreamCase cases[] = {
      {"3.1 whole", {Cat({a, b})}, 2, true},
      {"3.1 one byte at a time",
       {Bytes(a.begin(), a.begin() + 1), Bytes(a.begin() + 1, a.end())},
       1,
       true},
      {"3.1 partial second message", {Cat({a, Bytes(b.begin(), b.begin() + 5)})}, 1, true},
      {"3.1 header below 0x80", {Cat({a, Bytes(18, 0x41)})}, 1, false},
      {"3.1 header 0xFF", {Bytes(18, 0xFF)}, 0, false},
      {"5.0 whole", {Cat({p, q})}, 2, true},
      {"5.0 cut inside a doubled DLE",
       {Bytes(q.begin(), q.begin() + 9), Bytes(q.begin() + 9, q.end())},
       1,
       true},
      {"5.0 partial", {Bytes(p.begin(), p.end() - 1)}, 0, true},
      {"5.0 then something else", {Cat({p, Bytes{0x41, 0x42}})}, 1, false},
      {"5.0 lone DLE inside", {Bytes{0xFE, 0x02, 10, 0, 0, 0xFE, 0x41}}, 0, false},
      {"5.0 version 1", {Framed50(3, 1, 1)}, 0, false},
      {"5.0 byte count below the header", {Bytes{0xFE, 0x02, 2, 0, 0, 0}}, 0, false},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    TslStreamReader reader;
    std::vector<std::vector<uint8_t>> messages;
    bool sound = true;
    for (const Bytes& read : c.reads) sound = reader.Feed(read, messages) && sound;
    EXPECT_EQ(messages.size(), c.messages);
    EXPECT_EQ(sound, c.sound);
  }
}

// A standard 5.0 packet of `texts` as messages for indices 0, 1, ..., DLE/STX
// framed, with every 0xFE doubled.
Bytes Framed50Texts(std::initializer_list<Bytes> texts) {
  Bytes packet = {0, 0, 0, 0, 0, 0};
  uint16_t index = 0;
  for (const Bytes& text : texts) {
    packet.insert(packet.end(),
                  {static_cast<uint8_t>(index), 0, 1, 0, static_cast<uint8_t>(text.size()),
                   static_cast<uint8_t>(text.size() >> 8)});
    packet.insert(packet.end(), text.begin(), text.end());
    ++index;
  }
  packet[0] = static_cast<uint8_t>(packet.size() - 2);
  packet[1] = static_cast<uint8_t>((packet.size() - 2) >> 8);
  Bytes out = {0xFE, 0x02};
  for (uint8_t b : packet) {
    out.push_back(b);
    if (b == 0xFE) out.push_back(0xFE);
  }
  return out;
}

struct Fed {
  std::vector<Bytes> messages;
  bool sound = true;
};

// Feeds `stream` in pieces cut at `cuts` (ascending offsets).
Fed FeedCut(const Bytes& stream, const std::vector<size_t>& cuts) {
  TslStreamReader reader;
  Fed fed;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : stream.size();
    fed.sound = reader.Feed(std::span(stream).subspan(from, to - from), fed.messages) && fed.sound;
    from = to;
  }
  return fed;
}

// However the reads cut a stream (pieces of every size, or two pieces split
// at every byte, through doubled DLEs, byte counts and DLE/STX pairs), the
// messages and the verdict are those of the whole stream read at once, and
// the messages are exactly those sent before anything broken.
TEST(TslStreamReader, ReadsTheSameWhateverTheCuts) {
  const Bytes a = Msg31(1, 1), b = Msg31(126, 2), c = Msg31(125, 0x31);
  const Bytes p = Framed50(3, 1), q = Framed50(0xFE, 0xFE);
  // Text of DLEs and of DLE/STX pairs: stuffing on stuffing.
  const Bytes r = Framed50Texts({Bytes(7, 0xFE), {0xFE, 0x02, 0xFE, 0x02}, {}, Bytes(300, 'x')});
  // A byte count of 0x01FE, its low byte doubled.
  const Bytes s = Framed50Texts({Bytes(200, 0xFE), Bytes(294, 0x02)});
  struct Case {
    std::string name;
    std::vector<Bytes> sent;  // messages, back to back
    Bytes tail;               // after them
    bool sound;
  };
  const Case cases[] = {
      {"3.1", {a, b, c, a}, {}, true},
      {"3.1 and a partial message", {a, c}, Bytes(b.begin(), b.begin() + 9), true},
      {"3.1 then garbage", {a, b}, {0x41, 0x41, 0x41}, false},
      {"5.0", {p, q, r, s, p}, {}, true},
      {"5.0 and a partial packet", {r, q}, Bytes(s.begin(), s.begin() + 211), true},
      {"5.0 then a lone DLE", {q, r}, {0xFE, 0x02, 10, 0, 0, 0xFE, 0x41, 0, 0, 0}, false},
      {"5.0 then 3.1", {p, s}, a, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream;
    for (const Bytes& m : c.sent) stream = Cat({stream, m});
    stream = Cat({stream, c.tail});
    const Fed whole = FeedCut(stream, {});
    EXPECT_EQ(whole.sound, c.sound);
    EXPECT_EQ(whole.messages, c.sent);
    for (size_t piece = 1; piece <= stream.size(); ++piece) {
      std::vector<size_t> cuts;
      for (size_t at = piece; at < stream.size(); at += piece) cuts.push_back(at);
      const Fed fed = FeedCut(stream, cuts);
      ASSERT_EQ(fed.messages, whole.messages) << "pieces of " << piece;
      ASSERT_EQ(fed.sound, whole.sound) << "pieces of " << piece;
    }
    for (size_t at = 0; at <= stream.size(); ++at) {
      const Fed fed = FeedCut(stream, {at});
      ASSERT_EQ(fed.messages, whole.messages) << "cut at " << at;
      ASSERT_EQ(fed.sound, whole.sound) << "cut at " << at;
    }
  }
}

// Once the stream is broken every later read is refused, even of sound bytes.
TEST(TslStreamReader, StaysBrokenOnceBroken) {
  TslStreamReader reader;
  std::vector<std::vector<uint8_t>> messages;
  ASSERT_TRUE(reader.Feed(Framed50(3, 1), messages));
  EXPECT_FALSE(reader.Feed(Bytes{0x41, 0x42}, messages));
  EXPECT_FALSE(reader.Feed(Framed50(4, 1), messages));
  EXPECT_EQ(messages.size(), 1u);
}

TEST(TslStreamReader, MessagesReadAsDatagrams) {
  TslStreamReader reader;
  std::vector<std::vector<uint8_t>> messages;
  ASSERT_TRUE(reader.Feed(Cat({Framed50(0xFE, 1), Framed50(4, 0)}), messages));
  ASSERT_EQ(messages.size(), 2u);
  TslDatagram first = ParseTslDatagram(messages[0]);
  EXPECT_EQ(first.format, tslFormat50Wrapped);
  EXPECT_EQ(first.updates, (std::vector<TslTallyUpdate>{{.key = 0xFE, .on = true}}));
  EXPECT_EQ(ParseTslDatagram(messages[1]).updates,
            (std::vector<TslTallyUpdate>{{.key = 4, .on = false}}));

  TslStreamReader r31;
  messages.clear();
  // Address 126 with only its preview tally starts like DLE/STX; once the
  // stream is 3.1 it stays a display message.
  ASSERT_TRUE(r31.Feed(Cat({Msg31(1, 1), Msg31(126, 2)}), messages));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(ParseTslDatagram(messages[1]).updates,
            (std::vector<TslTallyUpdate>{{.key = 126, .on = false}}));
}

// A stream's messages are read in the stream's framing, where a datagram's
// reading would guess: a 3.1 display message for address 126 with its
// preview tally starts like DLE/STX, and its text may read as a 5.0 packet
// that lights index 5; a framed 5.0 packet of 766 bytes, its third byte
// below 0x40, starts like a 5.0 datagram whose byte count includes itself.
TEST(TslStreamReader, MessagesAreReadInTheStreamsFraming) {
  Bytes preview126 = Msg31(126, 2);
  const Bytes text = {14, 0, 0, 0, 0, 0, 5, 0, 1, 0, 4, 0, 'A', 'A', 'A', 'A'};
  std::copy(text.begin(), text.end(), preview126.begin() + 2);
  Bytes text766(512, 'A');
  for (size_t i = 0; i < 240; ++i) text766[i * 2] = 0xFE;  // doubled when framed
  const Bytes framed766 = Framed50Texts({text766});
  ASSERT_EQ(framed766.size(), 766u);
  ASSERT_LT(framed766[2], 0x40);

  struct Case {
    std::string name;
    Bytes stream;
    TslFormat format;
    std::vector<TslTallyUpdate> updates;  // of the last message
  };
  const Case cases[] = {
      {"3.1 text like a 5.0 packet",
       Cat({Msg31(1, 1), preview126}),
       tslFormat31,
       {{.key = 126, .on = false}}},
      {"5.0 like an inclusive datagram", framed766, tslFormat50Wrapped, {{.key = 0, .on = true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TslStreamReader reader;
    std::vector<std::vector<uint8_t>> messages;
    ASSERT_TRUE(reader.Feed(c.stream, messages));
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(ParseTslDatagram(messages.back()).updates, c.updates);  // the guess goes wrong
    TslDatagram read = ParseTslStreamMessage(messages.back(), reader.Framed());
    EXPECT_EQ(read.format, c.format);
    EXPECT_EQ(read.updates, c.updates);
  }
}

}  // namespace
}  // namespace cutledger
