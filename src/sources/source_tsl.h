#pragma once
// The TSL UMD tally listener: mixers and tally routers send UDP datagrams in
// TSL UMD 3.1 or 5.0 that say which displays have their tallies lit. The
// listener keeps a table of lit tallies and derives the program input from it.
// Camera IDs are tally numbers counted from 1: address or index 0 is camera 1.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "clock.h"
#include "error.h"
#include "net_address.h"
#include "network_loop.h"
#include "sources/source.h"

namespace cutledger {

/// Bytes per TSL 3.1 display message.
inline constexpr int tsl31DisplaySize = 18;
/// Control-byte bit of tally 1, taken as program.
inline constexpr int tsl31TallyPGM = 1;
/// Control-byte bit of tally 2 (preview); not read.
inline constexpr int tsl31TallyPVW = 2;
/// Bytes before the first message of a 5.0 datagram whose byte count covers
/// the whole datagram.
inline constexpr int tsl50HeaderSize = 5;
/// Smallest message of such a datagram.
inline constexpr int tsl50DisplayMin = 6;
/// Message flag of such a datagram: a control word follows.
inline constexpr int tsl50FlagControl = 1;
/// Message flag of such a datagram: text follows; not read.
inline constexpr int tsl50FlagText = 2;
/// Values of a two-bit 5.0 tally field; only red counts as on air.
inline constexpr int tsl50TallyOff = 0;
inline constexpr int tsl50TallyRed = 1;
inline constexpr int tsl50TallyGreen = 2;
inline constexpr int tsl50TallyAmber = 3;

/// How a datagram was read.
enum TslFormat {
  /// 18-byte 3.1 display messages back to back.
  tslFormat31,
  /// 5.0 whose byte count includes itself and whose messages begin with their
  /// own length.
  tslFormat50Inclusive,
  /// 5.0 as mixers send it: the byte count covers the bytes after itself and
  /// messages are INDEX, CONTROL, LENGTH, TEXT.
  tslFormat50,
  /// The same, wrapped in DLE/STX with every 0xFE inside doubled.
  tslFormat50Wrapped,
  /// A DLE/STX datagram whose stuffing or framing is broken: nothing is read.
  tslFormatBroken,
};

/// One tally change that a datagram asks for.
struct TslTallyUpdate {
  /// The display address (3.1) or index (5.0); ignored when `everyTally`.
  int key = 0;
  /// The tally is lit red (on air).
  bool on = false;
  /// Applies to every tally already known (the 5.0 broadcast index 0xFFFF).
  bool everyTally = false;

  bool operator==(const TslTallyUpdate&) const = default;
};

/// One datagram's reading: its format and its tally changes in message order.
struct TslDatagram {
  TslFormat format = tslFormat31;
  std::vector<TslTallyUpdate> updates;
};

/// Reads one datagram. Never fails: what does not fit is left unread, and the
/// messages read before it keep their effect.
TslDatagram ParseTslDatagram(std::span<const uint8_t> datagram);

/// Reads one message cut from a TCP sender's stream (see TslStreamReader), in
/// the framing the stream has settled on rather than by a datagram's guess: a
/// 3.1 display message whatever its text holds, or, when `framed`, a DLE/STX
/// framed 5.0 packet (tslFormatBroken when it is none).
TslDatagram ParseTslStreamMessage(std::span<const uint8_t> message, bool framed);

/// Tally keys: 3.1 addresses (0 to 127) and 5.0 indices (0 to 65535).
inline constexpr int kTslKeyCount = 65536;

/// Every tally ever reported and the program input derived from them: the
/// tally that came on most recently, or, once that one goes off, another that
/// is still on. One byte per possible key, so that the table's size is bounded
/// whatever senders report, a change costs the same however many tallies are
/// known, and no walk ever goes beyond the range of keys reported.
class TslTallyTable {
 public:
  TslTallyTable() : state_(kTslKeyCount, kUnknownTally) {}

  /// Applies one datagram's changes in order, then settles the program input;
  /// the result is that of applying them one at a time. A broadcast lights
  /// (or darkens) every known tally in ascending order, so that of the tallies
  /// it lights the highest is the newest. However many broadcasts a datagram
  /// holds, the table is walked at most three times for it: after the first
  /// broadcast the changes are kept aside and the broadcasts' effects worked
  /// out from them.
  void Apply(std::span<const TslTallyUpdate> updates);
  /// Key plus 1 of every tally that is on, in ascending order.
  std::vector<int64_t> LiveSources() const;
  /// The program input (a key plus 1), or empty while no tally is on.
  std::optional<int64_t> ProgramInput() const;

 private:
  static constexpr uint8_t kUnknownTally = 0, kOffTally = 1, kOnTally = 2;

  void update(int key, bool on);
  /// Marks `key` known (off) if it is not; true when it was not.
  bool know(int key);
  /// Applies changes that start with a broadcast (see Apply).
  void applyFromBroadcast(std::span<const TslTallyUpdate> updates);
  void settleProgram();

  std::vector<uint8_t> state_;  // by key
  int lowest_ = kTslKeyCount;   // the range of keys ever reported
  int highest_ = -1;
  int knownCount_ = 0;
  int onCount_ = 0;
  int64_t lastPGM_ = 0;
  bool hasPGM_ = false;
  // Used within one Apply only: by key, the state the changes since its
  // latest broadcast set, or that a walk is to pass the key by.
  std::vector<uint8_t> mark_ = std::vector<uint8_t>(kTslKeyCount, 0);
  std::vector<int> marked_;  // the keys of mark_ set
};

/// TCP senders served at once. With every place taken a newcomer takes the
/// place of the connection silent the longest, one that never sent a byte
/// before one that did: connections that say nothing (a host probing the
/// port, or the half-open links a mixer leaves when it restarts) cannot keep
/// out a sender that talks. The first replacement of a listener is logged.
inline constexpr size_t kTslMaxTcpSenders = 64;

/// TCP keepalive on every sender's connection: the first probe after this
/// much silence, then one every interval, and the connection is closed when
/// so many go unanswered, so that a half-open link (its peer gone without a
/// word) frees its place within about half a minute.
inline constexpr std::chrono::seconds kTslKeepaliveIdle{10};
inline constexpr std::chrono::seconds kTslKeepaliveInterval{5};
inline constexpr int kTslKeepaliveProbes = 3;

/// Where a TSL listener listens and whom it hears.
struct TslAccess {
  /// The local address to listen on; empty: every IPv4 and IPv6 address.
  std::string bind;
  /// The senders whose tallies count; empty: any. Datagrams and connections
  /// from others are dropped unread.
  std::vector<std::string> senders;
};

/// How long the listener waits before accepting again after `accept` failed
/// (out of descriptors, say), so that a lasting failure does not spin the
/// network loop that all links share.
inline constexpr std::chrono::milliseconds kTslAcceptRetry{100};

/// Senders logged by one listener; later newcomers go unlogged, so that
/// datagrams with forged source addresses cannot grow memory or the log.
inline constexpr size_t kTslMaxLoggedSenders = 256;

/// Listens for TSL tallies on one port: datagrams on UDP and any number of
/// senders on TCP (a stream of 3.1 messages or DLE/STX-framed 5.0 packets
/// each; one that sends something else is closed), and answers the tracker
/// from one tally table. The sockets are served by the network loop. Each new sender is logged
/// once, "TSL from 10.0.0.5" or, when it is not allowed, "TSL from 10.0.0.9 ignored: not in
/// tsl_senders".
class TslSource : public TallySource {
 public:
  /// A listener for `port` that does not listen yet; port 0 lets the system
  /// choose one (see LocalPort). The port and the bind address are taken as
  /// configured and checked by Connect. The sockets are served by `loop`;
  /// the wait after a failed accept follows `clock` (empty: the real one).
  explicit TslSource(int64_t port, TslAccess access = {}, NetworkLoop& loop = SharedNetworkLoop(),
                     std::shared_ptr<Clock> clock = nullptr);
  ~TslSource() override;
  TslSource(const TslSource&) = delete;
  TslSource& operator=(const TslSource&) = delete;

  /// Stops listening and closes every socket; once it returns no handler of
  /// the listener runs or will run. Harmless when repeated; callable from any
  /// thread, the loop's own handlers included.
  void Close() override;
  /// Starts listening on UDP and TCP; "tsl listen on <bind>:<port>: <cause>"
  /// when the port cannot be bound ("tcp: bind: ..." for TCP, "invalid port"
  /// beyond 0 to 65535, "invalid address" for a bind address that is none).
  /// Does nothing while already listening.
  Result<void> Connect() override;
  /// The port bound by the last successful Connect; 0 before one.
  int LocalPort();

 private:
  struct listener;
  /// Binds the sockets and starts serving them (on the loop).
  Result<void> listen(const std::optional<NetAddress>& bind);
  /// Closes the sockets of the last listen, if any (on the loop).
  void stopListening();
  /// Whether `sender` may send; logs a sender the first time it is seen. On
  /// the loop only.
  bool admit(const NetAddress& sender);
  /// Applies one change to the tally table and tells the handler.
  void apply(const std::vector<TslTallyUpdate>& updates);
  /// A socket failed: the listener has ended, told as a lost link.
  void listenerFailed();
  /// From one state of the tally table, told on every change: the program
  /// is the most recent tally that came on and is still on, plus 1; the live
  /// set the key plus 1 of every tally that is on; connected while listening
  /// and no socket has failed.
  TallyPicture pictureLocked() const;

  NetworkLoop& loop_;
  const std::shared_ptr<Clock> clock_;
  std::shared_ptr<listener> listener_;  // on the loop only, which serialises Connect and Close
  std::set<NetAddress> seen_;           // senders logged; on the loop only

  mutable std::shared_mutex mu_;  // guards everything below
  const int64_t port_;
  const std::string bind_;
  const bool restricted_;               // senders are listed
  const std::set<NetAddress> allowed_;  // the listed senders
  int boundPort_ = 0;
  bool connected_ = false;
  TslTallyTable table_;
};

/// Builds a listener for `port`; it starts listening on Connect.
std::shared_ptr<TslSource> NewTslSource(int64_t port, TslAccess access = {});

}  // namespace cutledger
