#include "switcher_image.h"

#include <algorithm>

namespace cutledger::sim {
namespace {

// From this protocol version on, "SSBP" names the SuperSource before the box.
constexpr uint32_t superSourceIndexVersion = 0x0002001C;

bool contains(const std::vector<uint16_t>& list, uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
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
  bool indexFirst = image.version_ >= superSourceIndexVersion;
  for (const auto& [ref, data] : superSourceBlocks) {
    size_t at = indexFirst ? 1 : 0;
    if (data.size() < at + 4 || (indexFirst && data[0] != 0) || data[at] >= 4) continue;
    image.boxes_[data[at]] = ref;
    Box& box = image.picture_.boxes[data[at]];
    box.enabled = data[at + 1] != 0;
    box.source = atem::readU16(data, indexFirst ? 4 : 2);
  }
  if (!image.program_ || !image.preview_) {
    return Fail("dump {} has no program or preview source for the first mix effect block",
                image.name_);
  }
  std::sort(image.inputs_.begin(), image.inputs_.end());
  image.inputs_.erase(std::unique(image.inputs_.begin(), image.inputs_.end()), image.inputs_.end());
  return image;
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
  std::vector<uint16_t> program = state.Live();
  program.push_back(state.program);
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

atem::Bytes SwitcherImage::Apply(const Change& change, const MixerState& state) {
  atem::writeU16(data(*program_), 2, state.program);
  atem::writeU16(data(*preview_), 2, state.preview);
  if (transition_) {
    std::span<uint8_t> position = data(*transition_);
    position[1] = state.inTransition ? 1 : 0;
    position[2] = state.framesRemaining;
    atem::writeU16(position, 4, state.position);
  }
  bool indexFirst = version_ >= superSourceIndexVersion;
  for (size_t i = 0; i < boxes_.size(); ++i) {
    if (!boxes_[i]) continue;
    std::span<uint8_t> box = data(*boxes_[i]);
    size_t at = indexFirst ? 1 : 0;
    box[at + 1] = state.boxes[i].enabled ? 1 : 0;
    atem::writeU16(box, indexFirst ? 4 : 2, state.boxes[i].source);
  }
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
  }
  appendBlock(out, tally_);
  return out;
}

}  // namespace cutledger::sim
