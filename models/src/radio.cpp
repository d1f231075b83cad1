/*
 * Simulates contactless cards in a reader's field. A Card is a state machine that takes a reader
 * frame and returns an answer or silence: woken by a short frame, it is narrowed down by
 * anticollision, selected level by level and finally halted. RadioField keeps the cards by name,
 * hands them the reader's frame while the carrier is on, and overlays their answers bit by bit so
 * that differing bits become a collision. Switching the carrier off takes the cards back to idle.
 * Frame and answer times are computed in carrier cycles.
 */
#include "models/radio.h"

#include <algorithm>
#include <stdexcept>

#include "frame_bits.h"

namespace models {

using detail::Bits;
using detail::fromBits;
using detail::toBits;

namespace {

constexpr uint8_t kReqa = 0x26;
constexpr uint8_t kWupa = 0x52;
constexpr uint8_t kHlta = 0x50;
constexpr uint8_t kCascadeTag = 0x88;
constexpr uint8_t kSakCascadeBit = 0x04;
constexpr uint8_t kNvbSelect = 0x70;  // 7 whole bytes: SEL, NVB, 4 UID bytes, BCC
constexpr std::size_t kLongAnswerBytes = 64;
constexpr int kPartialFrameLastBits = 3;

// The SEL code of each cascade level.
constexpr uint8_t selCode(int level) { return static_cast<uint8_t>(0x93 + 2 * (level - 1)); }

bool isShortFrame(const RfFrame& frame) { return frame.bytes.size() == 1 && frame.last_bits == 7; }

// A CRC appended low byte first makes the CRC over data and CRC together come out as 0, so no
// separate comparison is needed. Three bytes are the minimum: one of data and two of CRC.
bool crcResidueIsZero(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 3 && crcA(bytes.data(), bytes.size()) == 0;
}

// Low byte first; crcResidueIsZero() depends on this order.
RfFrame withCrc(std::vector<uint8_t> bytes) {
  const uint16_t crc = crcA(bytes.data(), bytes.size());
  bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<uint8_t>(crc >> 8));
  return RfFrame{std::move(bytes)};
}

}  // namespace

// Bitwise CRC with the least significant bit first; 0x8408 is the polynomial 0x1021 with its bits
// reversed. Passing an earlier result as `preset` continues that CRC, so data can be fed in
// pieces.
uint16_t crcA(const uint8_t* data, std::size_t length, uint16_t preset) {
  uint16_t crc = preset;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

// The size check must come first: levels() and cascadeBytes() index the uid on the assumption that
// it has 4, 7 or 10 bytes.
Card::Card(CardIdentity identity, CardFault fault) : identity_(std::move(identity)), fault_(fault) {
  const std::size_t size = identity_.uid.size();
  if (size != 4 && size != 7 && size != 10) {
    throw std::invalid_argument("a type A uid has 4, 7 or 10 bytes");
  }
  // An ATQA of 0 asks for a default by uid size; other values are kept as given.
  if (identity_.atqa == 0) {
    // ATQA b8..b7 code the uid size; b1 is the bit-frame anticollision bit.
    identity_.atqa = size == 4 ? 0x0004 : size == 7 ? 0x0044 : 0x0084;
  }
}

int Card::levels() const { return static_cast<int>(identity_.uid.size() == 4 ? 1 : identity_.uid.size() == 7 ? 2 : 3); }

// Returns the five bytes the card shows at one cascade level. A 7-byte uid gives the cascade tag,
// uid[0..2] and a check byte at level 1, then uid[3..6] and a check byte at level 2.
std::vector<uint8_t> Card::cascadeBytes(int level) const {
  const auto& uid = identity_.uid;
  std::vector<uint8_t> bytes;
  const bool last = level == levels();
  // Levels before the last carry only three uid bytes, because the tag takes the fourth place.
  // Level 3 thus starts at uid[6].
  const std::size_t first = static_cast<std::size_t>(3 * (level - 1));
  if (last) {
    bytes.assign(uid.begin() + static_cast<std::ptrdiff_t>(first), uid.begin() + static_cast<std::ptrdiff_t>(first + 4));
  } else {
    bytes = {kCascadeTag, uid[first], uid[first + 1], uid[first + 2]};
  }
  uint8_t bcc = static_cast<uint8_t>(bytes[0] ^ bytes[1] ^ bytes[2] ^ bytes[3]);
  // The altered check byte also takes part in the SELECT comparison, so a SELECT carrying the
  // correct one does not match this card.
  if (fault_ == CardFault::kWrongBcc) {
    bcc ^= 0x01;
  }
  bytes.push_back(bcc);
  return bytes;
}

// Drops the card out of the dialogue without an answer. A card that had been woken from halt
// returns to halt and then still ignores REQA; the others return to idle.
std::optional<RfFrame> Card::unexpected() {
  const bool woken_from_halt = state_ == CardState::kReadyStar || state_ == CardState::kActiveStar;
  state_ = woken_from_halt ? CardState::kHalt : CardState::kIdle;
  cascade_level_ = 1;
  return std::nullopt;
}

// Losing power also forgets a halt, so the card answers REQA again afterwards.
void Card::powerOff() {
  state_ = CardState::kIdle;
  cascade_level_ = 1;
}

std::optional<RfFrame> Card::receive(const RfFrame& frame) {
  if (isShortFrame(frame)) {
    // Only seven bits were sent, so the eighth is masked away before comparing.
    const uint8_t command = frame.bytes[0] & 0x7F;
    const bool wake = command == kWupa && (state_ == CardState::kIdle || state_ == CardState::kHalt);
    const bool request = command == kReqa && state_ == CardState::kIdle;
    if (wake || request) {
      // The star states remember that the card came from halt; unexpected() needs this to choose
      // where to go back to.
      state_ = state_ == CardState::kHalt ? CardState::kReadyStar : CardState::kReady;
      cascade_level_ = 1;
      return RfFrame{{static_cast<uint8_t>(identity_.atqa & 0xFF), static_cast<uint8_t>(identity_.atqa >> 8)}};
    }
    if (state_ == CardState::kIdle || state_ == CardState::kHalt) {
      return std::nullopt;  // REQA while halted, or an unknown short frame
    }
    // A wake-up in the middle of a selection counts as an error and is not answered, so the reader
    // has to send it again.
    return unexpected();
  }
  switch (state_) {
    case CardState::kIdle:
    case CardState::kHalt:
      return std::nullopt;
    case CardState::kReady:
    case CardState::kReadyStar:
      return anticollisionOrSelect(frame);
    case CardState::kActive:
    case CardState::kActiveStar:
      // HLTA is 50h 00h and two CRC bytes. Success is silence; with a bad CRC the frame falls
      // through to unexpected(), which for a card in the plain active state means idle, not halt.
      if (frame.last_bits == 0 && frame.bytes.size() == 4 && frame.bytes[0] == kHlta && frame.bytes[1] == 0x00 &&
          crcResidueIsZero(frame.bytes)) {
        state_ = CardState::kHalt;
        cascade_level_ = 1;
        return std::nullopt;
      }
      // Application commands (READ, authentication...) are not modelled.
      return unexpected();
  }
  return std::nullopt;
}

std::optional<RfFrame> Card::anticollisionOrSelect(const RfFrame& frame) {
  const auto& bytes = frame.bytes;
  // Only the code of the current level is accepted: 93h, 95h, then 97h. Skipping or repeating a
  // level therefore ends the selection.
  if (bytes.size() < 2 || frame.first_bit != 0 || bytes[0] != selCode(cascade_level_)) {
    return unexpected();
  }
  const std::vector<uint8_t> own = cascadeBytes(cascade_level_);
  const uint8_t nvb = bytes[1];

  if (nvb == kNvbSelect) {
    // A SELECT has nine bytes: SEL, NVB, four uid bytes, the check byte and two CRC bytes.
    if (bytes.size() != 9 || frame.last_bits != 0 || !crcResidueIsZero(bytes)) {
      return unexpected();
    }
    if (!std::equal(own.begin(), own.end(), bytes.begin() + 2)) {
      // Addressed to another card; this one keeps waiting in READY.
      return std::nullopt;
    }
    const bool complete = cascade_level_ == levels();
    if (complete) {
      state_ = state_ == CardState::kReadyStar ? CardState::kActiveStar : CardState::kActive;
      return withCrc({identity_.sak});
    }
    // The uid is not complete: the SAK carries the cascade bit and the card stays in its ready
    // state, now expecting the SEL code of the next level.
    ++cascade_level_;
    return withCrc({kSakCascadeBit});
  }

  // Anticollision: NVB = whole bytes sent (SEL and NVB included) : extra bits.
  const int whole_bytes = nvb >> 4;
  // NVB 34h means 3 whole bytes and 4 extra bits: (3 - 2) * 8 + 4 = 12 uid bits are known, in a
  // frame of 4 bytes whose last one holds 4 bits.
  const int extra_bits = nvb & 0x0F;
  const int known_bits = (whole_bytes - 2) * 8 + extra_bits;
  const std::size_t expected_size = static_cast<std::size_t>(whole_bytes + (extra_bits != 0 ? 1 : 0));
  // Fewer than 40 known bits leaves at least one bit to answer. NVB has to agree with the length
  // actually received, or the prefix comparison would cover the wrong bits.
  if (whole_bytes < 2 || extra_bits > 7 || known_bits >= 40 || bytes.size() != expected_size ||
      frame.last_bits != extra_bits) {
    return unexpected();
  }
  const Bits own_bits = toBits(RfFrame{own});
  const Bits sent_bits = toBits(RfFrame{std::vector<uint8_t>(bytes.begin() + 2, bytes.end()), frame.last_bits});
  // With NVB 20h no uid bits are sent, the empty prefix matches, and the card answers all 40 bits.
  if (!std::equal(sent_bits.begin(), sent_bits.end(), own_bits.begin())) {
    return std::nullopt;  // another card's uid prefix
  }
  Bits answer(own_bits.begin() + known_bits, own_bits.end());
  if (fault_ == CardFault::kLongAnswer) {
    // Filler bytes after the check byte, numbered by their position.
    const std::size_t total_bits = kLongAnswerBytes * 8 - static_cast<std::size_t>(extra_bits);
    // `position` counts from the start of the byte the reader left unfinished. Filler byte n has
    // the value n: after a full 40-bit answer the first filler byte is 5. The extra bits are
    // subtracted from the total so that the answer, once aligned, ends at byte 64.
    for (std::size_t position = answer.size() + static_cast<std::size_t>(extra_bits); answer.size() < total_bits; ++position) {
      answer.push_back(static_cast<uint8_t>(((position / 8) >> (position % 8)) & 1));
    }
  } else if (fault_ == CardFault::kPartialFrame) {
    // The last byte stops after 3 bits.
    const std::size_t cut = 8 - kPartialFrameLastBits;
    // Removes 5 bits from an answer that ended on a byte boundary: 40 bits become 35.
    if (answer.size() > cut) {
      answer.resize(answer.size() - cut);
    }
  }
  // The answer starts at the bit where the reader stopped, so both halves of a split byte fit
  // together.
  return fromBits(answer, extra_bits);
}

// A card of the same name is replaced and moves to the end of the list. by_name_ holds iterators
// into cards_, so the two have to change together.
void RadioField::addCard(const std::string& name, CardIdentity identity, CardFault fault) {
  Card card(std::move(identity), fault);  // may throw: the field stays as it was
  removeCard(name);
  cards_.push_back(NamedCard{name, std::move(card)});
  by_name_.emplace(name, std::prev(cards_.end()));
}

void RadioField::removeCard(const std::string& name) {
  const auto found = by_name_.find(name);
  if (found != by_name_.end()) {
    // The list entry goes first, since the map entry holds the iterator that leads to it.
    cards_.erase(found->second);
    by_name_.erase(found);
  }
}

// Cards are copied out by value; by_name_ is left out because its iterators would mean nothing in
// a copy, and restoreState() rebuilds it.
std::any RadioField::saveState() const {
  return std::pair(std::vector<NamedCard>(cards_.begin(), cards_.end()), carrier_);
}

void RadioField::restoreState(const std::any& state) {
  const auto& [cards, carrier] = std::any_cast<const std::pair<std::vector<NamedCard>, bool>&>(state);
  carrier_ = carrier;
  // The same cards as before, the usual case, are assigned in place.
  const bool same_names = cards.size() == cards_.size() &&
                          std::equal(cards.begin(), cards.end(), cards_.begin(),
                                     [](const NamedCard& a, const NamedCard& b) { return a.name == b.name; });
  // Assigning in place keeps the iterators in by_name_ and pointers handed out by card() usable.
  if (same_names) {
    std::copy(cards.begin(), cards.end(), cards_.begin());
    return;
  }
  cards_.assign(cards.begin(), cards.end());
  by_name_.clear();
  for (auto it = cards_.begin(); it != cards_.end(); ++it) {
    by_name_.emplace(it->name, it);
  }
}

// Returns null for an unknown name. The pointer leads into cards_ and must not be kept once the
// card is removed.
const Card* RadioField::card(const std::string& name) const {
  const auto found = by_name_.find(name);
  return found == by_name_.end() ? nullptr : &found->second->card;
}

// Only the change from on to off resets the cards; repeating a value has no effect on them.
void RadioField::setCarrier(bool on) {
  if (!on && carrier_) {
    for (auto& entry : cards_) {
      entry.card.powerOff();
    }
  }
  carrier_ = on;
}

Picoseconds RadioField::readerFrameDuration(const RfFrame& frame) {
  // Start bit, data and parity, then the end of communication: a logic 0 and
  // one bit period of unmodulated carrier.
  return carrierCycles((detail::bitsOnAir(frame) + 3) * kCyclesPerEtu);
}

Picoseconds RadioField::answerDelay() {
  // The card's start bit sits (N + 1 + 9) * 128 + 20 carrier cycles after the
  // reader's start bit; the reader's frame itself takes (N + 3) * 128.
  return carrierCycles(7 * kCyclesPerEtu + 20);
}

// Delivers the frame and returns the combined answer, with `any` unset when nothing came back.
// Without a carrier the cards do not even see the frame. Their states may change here even if the
// caller discards the result.
Reception RadioField::transmit(const RfFrame& frame) {
  Reception reception;
  if (!carrier_) {
    return reception;
  }
  std::vector<RfFrame> answers;
  bool late = false;
  for (auto& entry : cards_) {
    if (auto answer = entry.card.receive(frame)) {
      if (!answer->bytes.empty()) {
        answers.push_back(std::move(*answer));
        // One late card delays the whole combined answer.
        late = late || entry.card.answersLate();
      }
    }
  }
  // The responder joins after the cards and is overlaid with them, so it can also cause a
  // collision.
  if (responder_) {
    if (auto answer = responder_(frame); answer && !answer->bytes.empty()) {
      answers.push_back(std::move(*answer));
    }
  }
  if (answers.empty()) {
    return reception;
  }

  // Manchester coding: equal bits of several cards decode as that bit; where
  // they differ both half-bits carry subcarrier and the bit is a collision.
  // A card whose frame has already ended adds nothing to later bits.
  const int first_bit = answers.front().first_bit;
  std::vector<Bits> streams;
  std::size_t length = 0;
  int64_t longest_on_air = 0;
  for (const auto& answer : answers) {
    streams.push_back(toBits(answer));
    length = std::max(length, streams.back().size());
    longest_on_air = std::max(longest_on_air, detail::bitsOnAir(answer));
  }
  Bits decoded(length, 0);
  // Decoding stops at the first collision and the bits from there on stay 0, though the frame
  // keeps its full length. Answers 04h and 0Ch, sent lowest bit first, agree on three bits and
  // collide at the fourth: i is 3, the position 4.
  for (std::size_t i = 0; i < length && !reception.collision; ++i) {
    int ones = 0;
    int zeros = 0;
    for (const auto& stream : streams) {
      if (i < stream.size()) {
        (stream[i] != 0 ? ones : zeros) += 1;
      }
    }
    if (ones > 0 && zeros > 0) {
      reception.collision = true;
      // Positions count from 1 and are capped at 255 to fit the field.
      reception.collision_position = static_cast<uint8_t>(std::min<std::size_t>(i + 1, 255));
    } else {
      decoded[i] = ones > 0 ? 1 : 0;
    }
  }
  reception.any = true;
  reception.frame = fromBits(decoded, first_bit);
  reception.answer_start = answerDelay() + (late ? kLateAnswerDelay : Picoseconds{0});
  // Start bit, data and parity, and one bit period without subcarrier.
  reception.answer_duration = carrierCycles((longest_on_air + 2) * kCyclesPerEtu);
  return reception;
}

}  // namespace models
