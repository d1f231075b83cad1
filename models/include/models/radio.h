// ISO/IEC 14443-3 type A cards and the reader's RF field at 106 kbit/s.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/sim_time.h"

namespace models {

// Carrier frequency fc; one bit at 106 kbit/s (1 etu) lasts 128 carrier cycles.
inline constexpr int64_t kCarrierHz = 13'560'000;
inline constexpr int64_t kCyclesPerEtu = 128;

// Duration of `cycles` periods of the 13.56 MHz carrier (rounded to the
// picosecond; 1/fc is not a whole number of picoseconds).
constexpr Picoseconds carrierCycles(int64_t cycles) {
  // 1/fc = 10^12 / 13.56e6 ps = 25e6 / 339 ps.
  return Picoseconds{(cycles * 25'000'000 + 169) / 339};
}

// A frame on air: whole bytes, the last of which may carry fewer bits.
struct RfFrame {
  std::vector<uint8_t> bytes;
  uint8_t last_bits = 0;  // valid bits of the last byte, counted from bit 0; 0 = all 8
  // Bit position in byte 0 of the frame's first bit. Non-zero only for the
  // answer to a bit-oriented anticollision frame, which continues the split
  // byte the reader started (the reader's RxAlign).
  uint8_t first_bit = 0;
};

// Deliberate misbehaviour of one card, for robustness tests.
enum class CardFault : uint8_t {
  kNone,
  kLongAnswer,    // answers anticollision with 64 bytes
  kWrongBcc,      // anticollision answer carries a wrong check byte
  kPartialFrame,  // anticollision answer stops after 3 bits of its last byte
  kLateAnswer,    // answers every frame kLateAnswerDelay later than allowed
};

// Past the 25 ms the firmware programs into the reader's timer (TAuto).
inline constexpr Picoseconds kLateAnswerDelay = Picoseconds{30'000'000'000};

struct CardIdentity {
  std::vector<uint8_t> uid;  // 4, 7 or 10 bytes
  uint16_t atqa = 0;         // 0 = derive from the uid size
  uint8_t sak = 0x08;        // SAK of the final cascade level
};

enum class CardState : uint8_t { kIdle, kReady, kActive, kHalt, kReadyStar, kActiveStar };

// One card: answers REQA/WUPA, anticollision and select at cascade levels
// 1-3, HLTA (CRC checked). Silence is std::nullopt. A frame the card does not
// expect in its state sends it back to IDLE (HALT if it was woken from HALT)
// without an answer. The uid must have 4, 7 or 10 bytes
// (std::invalid_argument otherwise).
class Card {
 public:
  explicit Card(CardIdentity identity, CardFault fault = CardFault::kNone);
  std::optional<RfFrame> receive(const RfFrame& frame);
  void powerOff();  // field lost or card removed: back to IDLE on next power-up
  CardState state() const { return state_; }
  bool answersLate() const { return fault_ == CardFault::kLateAnswer; }
  const CardIdentity& identity() const { return identity_; }

 private:
  CardIdentity identity_;
  CardFault fault_;
  std::optional<RfFrame> anticollisionOrSelect(const RfFrame& frame);
  std::optional<RfFrame> unexpected();
  int levels() const;
  std::vector<uint8_t> cascadeBytes(int level) const;  // 4 bytes + BCC as sent

  CardState state_ = CardState::kIdle;
  int cascade_level_ = 1;
};

// What the reader's receiver makes of the superposed card answers.
struct Reception {
  bool any = false;          // at least one card modulated
  RfFrame frame;             // decoded bits; the first collided bit and all later ones read 0
  bool collision = false;    // two answers differed in some bit
  uint8_t collision_position = 0;  // 1-based data bit of the first collision
  Picoseconds answer_start{};      // from the end of the reader's frame to the card's start bit
  Picoseconds answer_duration{};   // card frame on air, end bit included
};

// Cards answer every frame at the first bit-grid position allowed (FDT with
// n = 9), so the reader sees the answer start 7 etu + 20/fc after the end of
// its own frame. A card that enters the field answers at once (the 5 ms a
// real card may take to power up is not modelled).
class RadioField {
 public:
  RadioField() = default;
  // Copies would share the name index's positions.
  RadioField(const RadioField&) = delete;
  RadioField& operator=(const RadioField&) = delete;

  // A card with the name of one already in the field replaces it.
  void addCard(const std::string& name, CardIdentity identity, CardFault fault = CardFault::kNone);
  void removeCard(const std::string& name);  // the card loses power; unknown names are ignored
  // The card of that name, if it is in the field.
  const Card* card(const std::string& name) const;
  void setCarrier(bool on);                  // off: every card loses power
  bool carrier() const { return carrier_; }
  std::size_t cardCount() const { return cards_.size(); }

  // Something in the field that answers by a script rather than by the
  // protocol (fuzzing, tests of the reader's receiver): asked every frame
  // the carrier brings, its answers superpose with the cards'. Unset by
  // default; an empty function removes it.
  using Responder = std::function<std::optional<RfFrame>(const RfFrame& frame)>;
  void setResponder(Responder responder) { responder_ = std::move(responder); }

  // The reader sends `frame`; every powered card answers (or not).
  Reception transmit(const RfFrame& frame);

  // Snapshots (models/state.h): the cards in the field, in order, with
  // their protocol states, and the carrier. The responder is wiring.
  std::any saveState() const;
  void restoreState(const std::any& state);

  // Duration of a reader frame on air (start bit to end of communication).
  static Picoseconds readerFrameDuration(const RfFrame& frame);
  // From the end of a reader frame to the start bit of the answer (n = 9).
  static Picoseconds answerDelay();

 private:
  struct NamedCard {
    std::string name;
    Card card;
  };
  // In the order the cards entered; the index makes entering and leaving
  // cost the same with a hundred thousand cards as with one.
  std::list<NamedCard> cards_;
  std::unordered_map<std::string, std::list<NamedCard>::iterator> by_name_;
  bool carrier_ = false;
  Responder responder_;
};

// CRC_A of ISO/IEC 14443-3 (preset 0x6363, reflected 0x8408); also the
// MFRC522 coprocessor with another preset.
uint16_t crcA(const uint8_t* data, std::size_t length, uint16_t preset = 0x6363);

}  // namespace models
