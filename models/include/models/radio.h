// ISO/IEC 14443-3 type A cards and the reader's RF field at 106 kbit/s.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/sim_time.h"

namespace models {

// A frame on air: whole bytes, the last of which may carry fewer bits.
struct RfFrame {
  std::vector<uint8_t> bytes;
  uint8_t last_bits = 0;  // valid bits of the last byte; 0 = all 8
};

// Deliberate misbehaviour of one card, for robustness tests.
enum class CardFault : uint8_t {
  kNone,
  kLongAnswer,    // answers anticollision with 64 bytes
  kWrongBcc,      // anticollision answer carries a wrong check byte
  kPartialFrame,  // anticollision answer stops after 3 bits of its last byte
};

struct CardIdentity {
  std::vector<uint8_t> uid;  // 4, 7 or 10 bytes
  uint16_t atqa = 0;         // 0 = derive from the uid size
  uint8_t sak = 0x08;        // SAK of the final cascade level
};

enum class CardState : uint8_t { kIdle, kReady, kActive, kHalt, kReadyStar, kActiveStar };

// One card: answers REQA/WUPA, anticollision and select at cascade levels
// 1-3, HLTA (CRC checked). Silence is std::nullopt.
class Card {
 public:
  explicit Card(CardIdentity identity, CardFault fault = CardFault::kNone);
  std::optional<RfFrame> receive(const RfFrame& frame);
  void powerOff();  // field lost or card removed: back to IDLE on next power-up
  CardState state() const { return state_; }
  const CardIdentity& identity() const { return identity_; }

 private:
  CardIdentity identity_;
  CardFault fault_;
  CardState state_ = CardState::kIdle;
  int cascade_level_ = 1;
};

// What the reader's receiver makes of the superposed card answers.
struct Reception {
  bool any = false;          // at least one card modulated
  RfFrame frame;             // decoded bits (collided bits as the reader clears them)
  bool collision = false;    // two answers differed in some bit
  uint8_t collision_position = 0;  // 1-based data bit of the first collision
  Picoseconds answer_start{};      // from the end of the reader's frame to the card's start bit
  Picoseconds answer_duration{};   // card frame on air, end bit included
};

class RadioField {
 public:
  void addCard(const std::string& name, CardIdentity identity, CardFault fault = CardFault::kNone);
  void removeCard(const std::string& name);  // the card loses power
  void setCarrier(bool on);                  // off: every card loses power
  bool carrier() const { return carrier_; }
  std::size_t cardCount() const { return cards_.size(); }

  // The reader sends `frame`; every powered card answers (or not).
  Reception transmit(const RfFrame& frame);

  // Duration of a reader frame on air (start bit to end of communication).
  static Picoseconds readerFrameDuration(const RfFrame& frame);

 private:
  struct NamedCard {
    std::string name;
    Card card;
  };
  std::vector<NamedCard> cards_;
  bool carrier_ = false;
};

// CRC_A of ISO/IEC 14443-3 (preset 0x6363, reflected 0x8408); also the
// MFRC522 coprocessor with another preset.
uint16_t crcA(const uint8_t* data, std::size_t length, uint16_t preset = 0x6363);

}  // namespace models
