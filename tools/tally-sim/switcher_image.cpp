#include "switcher_image.h"

#include <algorithm>

namespace cutledger::sim {
namespace {

// From this protocol version on, "SSBP" names the SuperSource before the box.
constexpr uint32_t kSuperSourceIndexVersion = 0x0002001C;

bool contains(const std::vector<uint16_t>& list, uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Keys and downstream keys are numbered from 0 in their blocks; more than
// this many of either is a damaged block.
constexpr size_t kMaxKeys = 16;

template <class T>
T& entryAt(std::vector<T>& list, size_t index) {
  if (list.size() <= index) list.resize(index + 1);
  return list[index];
}

}  // namespace

Result<SwitcherImage> SwitcherImage::FromDump(Dump dump) {
  SwitcherImage image;
  image.name_ = std::move(dump.name);
  image.payloads_ = std::move(dump.payloads);
  std::vector<std::pair<blockRef, std::span<const uint8_t>>> superSourceBlocks;
  for (size_t index = 0; index < image.payloads_.size(); ++index) {
    const atem::Bytes& payload = image.payloads_[index];
    atem::parseCommands(payload, [&](std::string_view name, std::span<const uint8_t> data) {
      blockRef ref{index,
                   static_cast<size_t>(data.data() - payload.data()) - atem::commandHeaderLength};
      if (name == "_ver" && data.size() >= 4) {
        image.version_ =
            static_cast<uint32_t>(atem::readU16(data, 0)) << 16 | atem::readU16(data, 2);
      } else if (name == "PrgI" && data.size() >= 4 && data[0] == 0) {
        image.program_ = ref;
        image.picture_.program = atem::readU16(data, 2);
      } else if (name == "PrgI" && data.size() >= 4 && data[0] == 1) {
        image.me2Program_ = ref;
        image.picture_.me2Program = atem::readU16(data, 2);
      } else if (name == "KeOn" && data.size() >= 3 && data[0] < 2 && data[1] < kMaxKeys) {
        entryAt(image.keys_[data[0]], data[1]).onAir = ref;
      } else if (name == "KeBP" && data.size() >= 10 && data[0] < 2 && data[1] < kMaxKeys) {
        entryAt(image.keys_[data[0]], data[1]).base = ref;
      } else if (name == "DskS" && data.size() >= 3 && data[0] < kMaxKeys) {
        entryAt(image.downstreamKeys_, data[0]).state = ref;
      } else if (name == "DskB" && data.size() >= 6 && data[0] < kMaxKeys) {
        entryAt(image.downstreamKeys_, data[0]).sources = ref;
      } else if (name == "DskP" && data.size() >= 2 && data[0] < kMaxKeys) {
        entryAt(image.downstreamKeys_, data[0]).properties = ref;
      } else if (name == "SSrc") {
        // The art layer: from 2.28 on after the SuperSource's index.
        size_t at = image.version_ >= kSuperSourceIndexVersion ? 2 : 0;
        if (data.size() >= at + 5 && (at == 0 || data[0] == 0)) {
          image.picture_.art = Art{.fill = atem::readU16(data, at),
                                   .cut = atem::readU16(data, at + 2),
                                   .foreground = data[at + 4] == 1};
        }
      } else if (name == "PrvI" && data.size() >= 4 && data[0] == 0) {
        image.preview_ = ref;
        image.picture_.preview = atem::readU16(data, 2);
      } else if (name == "TrPs" && data.size() >= 6 && data[0] == 0) {
        image.transition_ = ref;
      } else if (name == "TlSr" && data.size() >= 2 && !image.tally_) {
        image.tally_ = ref;
      } else if (name == "SSBP") {
        superSourceBlocks.emplace_back(ref, data);
      } else if (name == "InPr" && data.size() >= 2) {
        uint16_t source = atem::readU16(data, 0);
        if (source >= 1 && source <= 999) image.inputs_.push_back(source);
      }
    });
  }
  // The box layout depends on the protocol version, which "_ver" gives first.
  bool indexFirst = image.version_ >= kSuperSourceIndexVersion;
  for (const auto& [ref, data] : superSourceBlocks) {
    size_t at = indexFirst ? 1 : 0;
    if (data.size() < at + 4 || (indexFirst && data[0] != 0) || data[at] >= 4) continue;
    image.boxes_[data[at]] = ref;
    Box& box = image.picture_.boxes[data[at]];
    box.enabled = data[at + 1] != 0;
    box.source = atem::readU16(data, indexFirst ? 4 : 2);
  }
  image.readKeys();
  if (!image.program_ || !image.preview_) {
    return Fail("dump {} has no program or preview source for the first mix effect block",
                image.name_);
  }
  std::sort(image.inputs_.begin(), image.inputs_.end());
  image.inputs_.erase(std::unique(image.inputs_.begin(), image.inputs_.end()), image.inputs_.end());
  return image;
}

// The keys of the picture as the dump has them; a key whose blocks are
// missing stays off the air with source 0.
void SwitcherImage::readKeys() {
  std::array<std::vector<Key>*, 2> pictures = {&picture_.keys, &picture_.me2Keys};
  for (size_t me = 0; me < keys_.size(); ++me) {
    for (const keyRefs& refs : keys_[me]) {
      Key key;
      if (refs.onAir) key.onAir = data(*refs.onAir)[2] != 0;
      if (refs.base) {
        std::span<const uint8_t> base = data(*refs.base);
        key.luma = base[2] == 0;
        key.fill = atem::readU16(base, 6);
        key.cut = atem::readU16(base, 8);
      }
      pictures[me]->push_back(key);
    }
  }
  for (const downstreamKeyRefs& refs : downstreamKeys_) {
    DownstreamKey key;
    if (refs.state) {
      key.onAir = data(*refs.state)[1] != 0;
      key.inTransition = data(*refs.state)[2] != 0;
    }
    if (refs.sources) {
      key.fill = atem::readU16(data(*refs.sources), 2);
      key.cut = atem::readU16(data(*refs.sources), 4);
    }
    if (refs.properties) key.tie = data(*refs.properties)[1] != 0;
    picture_.downstreamKeys.push_back(key);
  }
}

std::span<uint8_t> SwitcherImage::data(const blockRef& ref) {
  atem::Bytes& payload = payloads_[ref.payload];
  size_t length = atem::readU16(payload, ref.offset);
  return std::span<uint8_t>(payload).subspan(ref.offset + atem::commandHeaderLength,
                                             length - atem::commandHeaderLength);
}

void SwitcherImage::appendBlock(atem::Bytes& out, const std::optional<blockRef>& ref) const {
  if (!ref) return;
  const atem::Bytes& payload = payloads_[ref->payload];
  size_t length = atem::readU16(payload, ref->offset);
  out.insert(out.end(), payload.begin() + static_cast<ptrdiff_t>(ref->offset),
             payload.begin() + static_cast<ptrdiff_t>(ref->offset + length));
}

void SwitcherImage::writeTally(const MixerState& state) {
  if (!tally_) return;
  std::vector<uint16_t> program = state.Visible();
  std::vector<uint16_t> preview = state.Resolve(state.preview);
  preview.push_back(state.preview);
  std::span<uint8_t> tally = data(*tally_);
  size_t count = atem::readU16(tally, 0);
  for (size_t i = 0; i < count && 2 + 3 * i + 3 <= tally.size(); ++i) {
    uint16_t source = atem::readU16(tally, 2 + 3 * i);
    tally[2 + 3 * i + 2] = static_cast<uint8_t>((contains(program, source) ? 0x01 : 0) |
                                                (contains(preview, source) ? 0x02 : 0));
  }
}

// Writes the keys, downstream keys and ME 2's program of `state` into the
// dump; the blocks that changed against the current picture go to `changed`.
void SwitcherImage::writeKeys(const MixerState& state, atem::Bytes& changed) {
  auto writeKey = [&](const keyRefs& refs, const Key& before, const Key& after) {
    if (refs.onAir && before.onAir != after.onAir) {
      data(*refs.onAir)[2] = after.onAir ? 1 : 0;
      appendBlock(changed, refs.onAir);
    }
    if (refs.base && (before.fill != after.fill || before.cut != after.cut)) {
      atem::writeU16(data(*refs.base), 6, after.fill);
      atem::writeU16(data(*refs.base), 8, after.cut);
      appendBlock(changed, refs.base);
    }
  };
  std::array<std::pair<const std::vector<Key>*, const std::vector<Key>*>, 2> lists = {
      std::pair{&picture_.keys, &state.keys}, std::pair{&picture_.me2Keys, &state.me2Keys}};
  for (size_t me = 0; me < lists.size(); ++me) {
    const auto& [before, after] = lists[me];
    for (size_t i = 0; i < keys_[me].size() && i < before->size() && i < after->size(); ++i) {
      writeKey(keys_[me][i], (*before)[i], (*after)[i]);
    }
  }
  for (size_t i = 0; i < downstreamKeys_.size() && i < picture_.downstreamKeys.size() &&
                     i < state.downstreamKeys.size();
       ++i) {
    const downstreamKeyRefs& refs = downstreamKeys_[i];
    const DownstreamKey& before = picture_.downstreamKeys[i];
    const DownstreamKey& after = state.downstreamKeys[i];
    if (refs.state && (before.onAir != after.onAir || before.inTransition != after.inTransition)) {
      data(*refs.state)[1] = after.onAir ? 1 : 0;
      data(*refs.state)[2] = after.inTransition ? 1 : 0;
      appendBlock(changed, refs.state);
    }
    if (refs.sources && (before.fill != after.fill || before.cut != after.cut)) {
      atem::writeU16(data(*refs.sources), 2, after.fill);
      atem::writeU16(data(*refs.sources), 4, after.cut);
      appendBlock(changed, refs.sources);
    }
    if (refs.properties && before.tie != after.tie) {
      data(*refs.properties)[1] = after.tie ? 1 : 0;
      appendBlock(changed, refs.properties);
    }
  }
  if (me2Program_ && state.me2Program && state.me2Program != picture_.me2Program) {
    atem::writeU16(data(*me2Program_), 2, *state.me2Program);
    appendBlock(changed, me2Program_);
  }
}

atem::Bytes SwitcherImage::Apply(const Change& change, const MixerState& state) {
  atem::writeU16(data(*program_), 2, state.program);
  atem::writeU16(data(*preview_), 2, state.preview);
  if (transition_) {
    std::span<uint8_t> position = data(*transition_);
    position[1] = state.inTransition ? 1 : 0;
    position[2] = state.framesRemaining;
    atem::writeU16(position, 4, state.position);
  }
  bool indexFirst = version_ >= kSuperSourceIndexVersion;
  for (size_t i = 0; i < boxes_.size(); ++i) {
    if (!boxes_[i]) continue;
    std::span<uint8_t> box = data(*boxes_[i]);
    size_t at = indexFirst ? 1 : 0;
    box[at + 1] = state.boxes[i].enabled ? 1 : 0;
    atem::writeU16(box, indexFirst ? 4 : 2, state.boxes[i].source);
  }
  atem::Bytes keyBlocks;
  writeKeys(state, keyBlocks);
  writeTally(state);
  picture_ = state;

  atem::Bytes out;
  switch (change.kind) {
    case ChangeKind::kCut: appendBlock(out, program_); break;
    case ChangeKind::kPreview: appendBlock(out, preview_); break;
    case ChangeKind::kMixStart:
      appendBlock(out, preview_);
      appendBlock(out, transition_);
      break;
    case ChangeKind::kMixStep: appendBlock(out, transition_); return out;
    case ChangeKind::kMixEnd:
      // In this order a client that reads between two blocks never sees an
      // input leave the air and come back: the program changes while the
      // preview still shows the same input, then the transition ends, and only
      // then does the preview change.
      appendBlock(out, program_);
      appendBlock(out, transition_);
      appendBlock(out, preview_);
      break;
    case ChangeKind::kSuperSourceBox: appendBlock(out, boxes_[change.box % boxes_.size()]); break;
    case ChangeKind::kKey:
    case ChangeKind::kDownstreamKey:
    case ChangeKind::kMe2Program: break;  // among the changed key blocks below
  }
  // Keys, downstream keys and ME 2 as far as they changed, before the tally
  // that already counts them.
  out.insert(out.end(), keyBlocks.begin(), keyBlocks.end());
  appendBlock(out, tally_);
  return out;
}

}  // namespace cutledger::sim
