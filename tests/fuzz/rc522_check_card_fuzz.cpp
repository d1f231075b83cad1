// Feeds arbitrary reader answers to rc522_checkCard: the fuzz input is the
// byte stream the reader returns on MISO, one byte per byte clocked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "RFID.h"
#include "firmware_harness.h"
#include "models/spi_device.h"

namespace {

class MisoScript : public models::SpiDevice {
 public:
  void load(const uint8_t *data, std::size_t size) {
    data_ = data;
    size_ = size;
    position_ = 0;
  }
  void select(bool, models::Picoseconds) override {}
  // Past the end of the input the line floats high, like an absent driver.
  uint8_t transfer(uint8_t, models::Picoseconds) override {
    return position_ < size_ ? data_[position_++] : 0xFF;
  }

 private:
  const uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t position_ = 0;
};

// The board keeps a trace of every SPI frame; start afresh now and then so
// a long run does not grow without bound.
constexpr int kRunsPerBoot = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  static MisoScript reader;
  static int runs = 0;
  if (runs++ % kRunsPerBoot == 0) {
    if (!app_test::startFirmware()) {
      std::abort();
    }
  }
  auto &board = host::Board::instance();
  board.setSpiDevice(&reader);
  reader.load(data, size);

  // Exactly the size the driver may use: ASan catches any byte beyond it.
  auto id = std::make_unique<uint8_t[]>(MFRC522_MAX_LEN);
  const bool found = rc522_checkCard(id.get());
  if (found && (id[0] ^ id[1] ^ id[2] ^ id[3]) != id[4]) {
    std::abort();  // an identifier whose check byte does not match
  }

  board.setSpiDevice(nullptr);
  board.world().console().clear();
  return 0;
}
