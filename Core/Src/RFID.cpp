// MFRC522 driver: SPI register frames, bring-up and card transactions.
#include "RFID.h"

#include <cstdio>

#include "main.h"

namespace {

// SPI address byte (data sheet 8.1.2.3): bit 7 read, bits 6..1 register.
constexpr uint8_t kAddressMask = 0x7E;
constexpr uint8_t kReadFlag = 0x80;
constexpr uint32_t kSpiTimeoutMs = 1000;
// Waits at least 1 ms (the delay adds a tick): oscillator start-up plus the
// reader's internal start-up time, with a wide margin.
constexpr uint32_t kReaderStartUpMs = 1;

// ComIrqReg / ComIEnReg bits
constexpr uint8_t kIrqSet1 = 0x80;  // ComIrqReg written with Set1 = 0 clears the bits written as 1
constexpr uint8_t kIrqInv = 0x80;
constexpr uint8_t kTimerIrq = 0x01;
// FIFOLevelReg FlushBuffer, BitFramingReg StartSend, DivIrqReg CRCIRq
constexpr uint8_t kFlushBuffer = 0x80;
constexpr uint8_t kStartSend = 0x80;
constexpr uint8_t kCrcIrq = 0x04;
// ErrorReg: BufferOvfl | CollErr | ParityErr | ProtocolErr. CRCErr is left
// out on purpose: none of the frames received here carries a CRC.
constexpr uint8_t kErrorMask = 0x1B;
constexpr uint8_t kRxLastBitsMask = 0x07;
constexpr uint8_t kAntennaDrivers = 0x03;  // Tx2RFEn | Tx1RFEn

// The wait counts reads, not time: 100 reads take about 2 ms, well inside
// the 25 ms receive timer, so with no card the count usually ends the wait
// before TimerIRq does.
constexpr uint16_t kCompletionPolls = 100;
constexpr uint8_t kCrcPolls = 255;

// A FIFO of exactly this many bytes is echoed to the console.
constexpr uint8_t kTracedFifoLevel = 4;

constexpr uint16_t kAtqaBits = 16;
constexpr uint16_t kAnticollisionAnswerBits = 5 * 8;  // UID0..3 + BCC

}  // namespace

void spi_cs_rfid_write(bool state) {
  HAL_GPIO_WritePin(RFID_CS_GPIO_Port, RFID_CS_Pin, state ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

uint8_t rc522_regRead8(uint8_t reg) {
  spi_cs_rfid_write(false);
  reg = static_cast<uint8_t>(((reg << 1) & kAddressMask) | kReadFlag);
  HAL_SPI_Transmit(&hspi1, &reg, 1, kSpiTimeoutMs);
  // HAL_SPI_Receive clocks out the buffer's content, so the preset is also
  // the dummy byte on MOSI and the result if nothing arrives.
  uint8_t dataRd = MFRC522_DUMMY;
  HAL_SPI_Receive(&hspi1, &dataRd, 1, kSpiTimeoutMs);
  spi_cs_rfid_write(true);
  return dataRd;
}

void rc522_regWrite8(uint8_t reg, uint8_t data8) {
  spi_cs_rfid_write(false);
  uint8_t txData[2] = {static_cast<uint8_t>((reg << 1) & kAddressMask), data8};
  HAL_SPI_Transmit(&hspi1, txData, 2, kSpiTimeoutMs);
  spi_cs_rfid_write(true);
}

void rc522_setBit(uint8_t reg, uint8_t mask) {
  rc522_regWrite8(reg, rc522_regRead8(reg) | mask);
}

void rc522_clearBit(uint8_t reg, uint8_t mask) {
  rc522_regWrite8(reg, rc522_regRead8(reg) & static_cast<uint8_t>(~mask));
}

void rc522_reset(void) {
  rc522_regWrite8(MFRC522_REG_COMMAND, PCD_RESETPHASE);
}

void rc522_antennaON(void) {
  uint8_t temp = rc522_regRead8(MFRC522_REG_TX_CONTROL);
  if ((temp & kAntennaDrivers) == 0) {
    rc522_setBit(MFRC522_REG_TX_CONTROL, kAntennaDrivers);
  }
}

void rc522_init(void) {
  HAL_GPIO_WritePin(RFID_RST_GPIO_Port, RFID_RST_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(RFID_RST_GPIO_Port, RFID_RST_Pin, GPIO_PIN_SET);
  // Leaving hard power-down, the reader starts its oscillator and then needs
  // 1024 clocks (about 38 us) before it takes SPI frames; a frame sent sooner
  // is lost, and with it the soft reset and the first configuration writes.
  HAL_Delay(kReaderStartUpMs);
  rc522_reset();
  // Timer: TAuto, prescaler 169 (40 kHz), reload 1000 -> TimerIRq ~25 ms
  // after every transmission, which the exchanges take as "no card".
  rc522_regWrite8(MFRC522_REG_T_MODE, 0x80);
  rc522_regWrite8(MFRC522_REG_T_PRESCALER, 0xA9);
  rc522_regWrite8(MFRC522_REG_T_RELOAD_L, 0xE8);
  rc522_regWrite8(MFRC522_REG_T_RELOAD_H, 0x03);
  rc522_regWrite8(MFRC522_REG_TX_AUTO, 0x40);  // Force100ASK
  rc522_regWrite8(MFRC522_REG_MODE, 0x3D);     // CRC preset 0x6363, TxWaitRF, PolMFin
  rc522_antennaON();
}

bool rc522_toCard(uint8_t command, uint8_t *sendData, uint8_t sendLen, uint8_t *backData,
                  uint16_t *backLen) {
  bool status = false;
  uint8_t irqEn = 0x00;
  uint8_t waitIRq = 0x00;
  switch (command) {
    case PCD_AUTHENT:
      irqEn = 0x12;    // IdleIEn | ErrIEn
      waitIRq = 0x10;  // IdleIRq
      break;
    case PCD_TRANSCEIVE:
      irqEn = 0x77;    // Tx, Rx, Idle, LoAlert, Err, Timer
      waitIRq = 0x30;  // RxIRq | IdleIRq
      break;
    default:
      break;
  }

  rc522_regWrite8(MFRC522_REG_COMM_IE_N, irqEn | kIrqInv);
  rc522_clearBit(MFRC522_REG_COMM_IRQ, kIrqSet1);
  rc522_setBit(MFRC522_REG_FIFO_LEVEL, kFlushBuffer);
  rc522_regWrite8(MFRC522_REG_COMMAND, PCD_IDLE);

  for (uint16_t i = 0; i < sendLen; i++) {
    rc522_regWrite8(MFRC522_REG_FIFO_DATA, sendData[i]);
  }

  rc522_regWrite8(MFRC522_REG_COMMAND, command);
  if (command == PCD_TRANSCEIVE) {
    // Read-modify-write keeps the TxLastBits the caller chose.
    rc522_setBit(MFRC522_REG_BIT_FRAMING, kStartSend);
  }

  uint16_t i = kCompletionPolls;
  uint8_t n;
  do {
    n = rc522_regRead8(MFRC522_REG_COMM_IRQ);
    i--;
  } while (i != 0 && (n & kTimerIrq) == 0 && (n & waitIRq) == 0);

  rc522_clearBit(MFRC522_REG_BIT_FRAMING, kStartSend);

  // Also a completion that first shows on the last poll counts as timeout.
  if (i == 0) {
    return false;
  }

  if ((rc522_regRead8(MFRC522_REG_ERROR) & kErrorMask) != 0) {
    puts("error\r");
    return false;
  }

  status = true;
  if ((n & irqEn & kTimerIrq) != 0) {
    status = false;  // the receive timer ran out before a card answered
  }

  if (command != PCD_TRANSCEIVE) {
    return status;
  }

  n = rc522_regRead8(MFRC522_REG_FIFO_LEVEL);
  const uint8_t level = n;
  const uint8_t lastBits = rc522_regRead8(MFRC522_REG_CONTROL) & kRxLastBitsMask;
  if (lastBits != 0) {
    *backLen = static_cast<uint16_t>((n - 1) * 8 + lastBits);
  } else {
    *backLen = static_cast<uint16_t>(n * 8);
  }

  if (n == 0) {
    n = 1;
  }
  if (n > MFRC522_MAX_LEN) {
    n = MFRC522_MAX_LEN;
  }

  for (i = 0; i < n; i++) {
    const uint8_t d = rc522_regRead8(MFRC522_REG_FIFO_DATA);
    if (level == kTracedFifoLevel) {
      printf("%02x ", d);
    }
    backData[i] = d;
  }
  if (level == kTracedFifoLevel) {
    puts("\r");
  }

  return status;
}

void rc522_calculateCRC(uint8_t *pIndata, uint8_t len, uint8_t *pOutData) {
  rc522_clearBit(MFRC522_REG_DIV_IRQ, kCrcIrq);
  rc522_setBit(MFRC522_REG_FIFO_LEVEL, kFlushBuffer);

  for (uint8_t i = 0; i < len; i++) {
    rc522_regWrite8(MFRC522_REG_FIFO_DATA, pIndata[i]);
  }
  rc522_regWrite8(MFRC522_REG_COMMAND, PCD_CALCCRC);

  uint8_t i = kCrcPolls;
  uint8_t n;
  do {
    n = rc522_regRead8(MFRC522_REG_DIV_IRQ);
    i--;
  } while (i != 0 && (n & kCrcIrq) == 0);

  // CRC_A goes on air low byte first.
  pOutData[0] = rc522_regRead8(MFRC522_REG_CRC_RESULT_L);
  pOutData[1] = rc522_regRead8(MFRC522_REG_CRC_RESULT_M);
}

bool rc522_request(uint8_t reqMode, uint8_t *tagType) {
  bool status = false;
  uint16_t backBits = 0;

  rc522_regWrite8(MFRC522_REG_BIT_FRAMING, 0x07);  // short frame: 7 bits
  tagType[0] = reqMode;
  status = rc522_toCard(PCD_TRANSCEIVE, tagType, 1, tagType, &backBits);
  if (!status || backBits != kAtqaBits) {
    status = false;
  }
  return status;
}

bool rc522_antiColl(uint8_t *serNum) {
  uint8_t serNumCheck = 0;
  uint16_t unLen = 0;

  rc522_regWrite8(MFRC522_REG_BIT_FRAMING, 0x00);
  serNum[0] = PICC_ANTICOLL;
  serNum[1] = 0x20;  // NVB: the two bytes sent, no identifier bits
  bool status = rc522_toCard(PCD_TRANSCEIVE, serNum, 2, serNum, &unLen);

  if (status) {
    // A shorter answer would leave the command bytes and an older
    // identifier in serNum[1..4], and those can pass the check byte test.
    if (unLen != kAnticollisionAnswerBits) {
      status = false;
    } else {
      for (int i = 0; i < 4; i++) {
        serNumCheck ^= serNum[i];
      }
      if (serNumCheck != serNum[4]) {
        status = false;
      }
    }
  }
  return status;
}

void rc522_halt(void) {
  uint16_t unLen = 0;
  uint8_t buff[MFRC522_MAX_LEN] = {};

  buff[0] = PICC_HALT;
  buff[1] = 0x00;
  rc522_calculateCRC(buff, 2, &buff[2]);
  // BitFramingReg is left as the previous step set it: after a failed
  // request the last byte goes out with 7 bits.
  rc522_toCard(PCD_TRANSCEIVE, buff, 4, buff, &unLen);
}

bool rc522_checkCard(uint8_t *id) {
  bool status = false;
  status = rc522_request(PICC_REQIDL, id);
  if (status) {
    status = rc522_antiColl(id);
  }
  rc522_halt();
  return status;
}

bool rc522_compareIds(uint8_t *idCurrent, uint8_t *idReference) {
  for (int i = 0; i < 4; i++) {
    if (idCurrent[i] != idReference[i]) {
      return false;
    }
  }
  return true;
}
