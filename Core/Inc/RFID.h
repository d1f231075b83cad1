// MFRC522 card reader on SPI1: register access, bring-up and the
// ISO/IEC 14443-3 type A steps that read a card's identifier.
//
// Blocking, main thread only, not re-entrant. Everything but rc522_init
// assumes that MX_SPI1_Init and rc522_init have run.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Registers (MFRC522 data sheet, section 9). Number = page + row.

// Page 0: command and status
inline constexpr uint8_t MFRC522_REG_RESERVED00 = 0x00;
inline constexpr uint8_t MFRC522_REG_COMMAND = 0x01;
inline constexpr uint8_t MFRC522_REG_COMM_IE_N = 0x02;
inline constexpr uint8_t MFRC522_REG_DIV1_EN = 0x03;
inline constexpr uint8_t MFRC522_REG_COMM_IRQ = 0x04;
inline constexpr uint8_t MFRC522_REG_DIV_IRQ = 0x05;
inline constexpr uint8_t MFRC522_REG_ERROR = 0x06;
inline constexpr uint8_t MFRC522_REG_STATUS1 = 0x07;
inline constexpr uint8_t MFRC522_REG_STATUS2 = 0x08;
inline constexpr uint8_t MFRC522_REG_FIFO_DATA = 0x09;
inline constexpr uint8_t MFRC522_REG_FIFO_LEVEL = 0x0A;
inline constexpr uint8_t MFRC522_REG_WATER_LEVEL = 0x0B;
inline constexpr uint8_t MFRC522_REG_CONTROL = 0x0C;
inline constexpr uint8_t MFRC522_REG_BIT_FRAMING = 0x0D;
inline constexpr uint8_t MFRC522_REG_COLL = 0x0E;
inline constexpr uint8_t MFRC522_REG_RESERVED01 = 0x0F;
// Page 1: command configuration
inline constexpr uint8_t MFRC522_REG_RESERVED10 = 0x10;
inline constexpr uint8_t MFRC522_REG_MODE = 0x11;
inline constexpr uint8_t MFRC522_REG_TX_MODE = 0x12;
inline constexpr uint8_t MFRC522_REG_RX_MODE = 0x13;
inline constexpr uint8_t MFRC522_REG_TX_CONTROL = 0x14;
inline constexpr uint8_t MFRC522_REG_TX_AUTO = 0x15;  // TxASKReg
inline constexpr uint8_t MFRC522_REG_TX_SELL = 0x16;
inline constexpr uint8_t MFRC522_REG_RX_SELL = 0x17;
inline constexpr uint8_t MFRC522_REG_RX_THRESHOLD = 0x18;
inline constexpr uint8_t MFRC522_REG_DEMOD = 0x19;
inline constexpr uint8_t MFRC522_REG_RESERVED11 = 0x1A;
inline constexpr uint8_t MFRC522_REG_RESERVED12 = 0x1B;
inline constexpr uint8_t MFRC522_REG_MIFARE = 0x1C;
inline constexpr uint8_t MFRC522_REG_RESERVED13 = 0x1D;
inline constexpr uint8_t MFRC522_REG_RESERVED14 = 0x1E;
inline constexpr uint8_t MFRC522_REG_SERIALSPEED = 0x1F;
// Page 2: configuration
inline constexpr uint8_t MFRC522_REG_RESERVED20 = 0x20;
inline constexpr uint8_t MFRC522_REG_CRC_RESULT_M = 0x21;
inline constexpr uint8_t MFRC522_REG_CRC_RESULT_L = 0x22;
inline constexpr uint8_t MFRC522_REG_RESERVED21 = 0x23;
inline constexpr uint8_t MFRC522_REG_MOD_WIDTH = 0x24;
inline constexpr uint8_t MFRC522_REG_RESERVED22 = 0x25;
inline constexpr uint8_t MFRC522_REG_RF_CFG = 0x26;
inline constexpr uint8_t MFRC522_REG_GS_N = 0x27;
inline constexpr uint8_t MFRC522_REG_CWGS_PREG = 0x28;
inline constexpr uint8_t MFRC522_REG__MODGS_PREG = 0x29;  // the name keeps its historic double underscore
inline constexpr uint8_t MFRC522_REG_T_MODE = 0x2A;
inline constexpr uint8_t MFRC522_REG_T_PRESCALER = 0x2B;
inline constexpr uint8_t MFRC522_REG_T_RELOAD_H = 0x2C;
inline constexpr uint8_t MFRC522_REG_T_RELOAD_L = 0x2D;
inline constexpr uint8_t MFRC522_REG_T_COUNTER_VALUE_H = 0x2E;
inline constexpr uint8_t MFRC522_REG_T_COUNTER_VALUE_L = 0x2F;
// Page 3: test
inline constexpr uint8_t MFRC522_REG_RESERVED30 = 0x30;
inline constexpr uint8_t MFRC522_REG_TEST_SEL1 = 0x31;
inline constexpr uint8_t MFRC522_REG_TEST_SEL2 = 0x32;
inline constexpr uint8_t MFRC522_REG_TEST_PIN_EN = 0x33;
inline constexpr uint8_t MFRC522_REG_TEST_PIN_VALUE = 0x34;
inline constexpr uint8_t MFRC522_REG_TEST_BUS = 0x35;
inline constexpr uint8_t MFRC522_REG_AUTO_TEST = 0x36;
inline constexpr uint8_t MFRC522_REG_VERSION = 0x37;
inline constexpr uint8_t MFRC522_REG_ANALOG_TEST = 0x38;
inline constexpr uint8_t MFRC522_REG_TEST_ADC1 = 0x39;
inline constexpr uint8_t MFRC522_REG_TEST_ADC2 = 0x3A;
inline constexpr uint8_t MFRC522_REG_TEST_ADC0 = 0x3B;
inline constexpr uint8_t MFRC522_REG_RESERVED31 = 0x3C;
inline constexpr uint8_t MFRC522_REG_RESERVED32 = 0x3D;
inline constexpr uint8_t MFRC522_REG_RESERVED33 = 0x3E;
inline constexpr uint8_t MFRC522_REG_RESERVED34 = 0x3F;

// ---------------------------------------------------------------------------
// Reader commands (CommandReg bits 3..0)
inline constexpr uint8_t PCD_IDLE = 0x00;
inline constexpr uint8_t PCD_CALCCRC = 0x03;
inline constexpr uint8_t PCD_TRANSMIT = 0x04;
inline constexpr uint8_t PCD_RECEIVE = 0x08;
inline constexpr uint8_t PCD_TRANSCEIVE = 0x0C;
inline constexpr uint8_t PCD_AUTHENT = 0x0E;
inline constexpr uint8_t PCD_RESETPHASE = 0x0F;

// Card commands (ISO/IEC 14443-3 type A, MIFARE Classic)
inline constexpr uint8_t PICC_REQIDL = 0x26;
inline constexpr uint8_t PICC_REQALL = 0x52;
inline constexpr uint8_t PICC_ANTICOLL = 0x93;
inline constexpr uint8_t PICC_SElECTTAG = 0x93;
inline constexpr uint8_t PICC_AUTHENT1A = 0x60;
inline constexpr uint8_t PICC_AUTHENT1B = 0x61;
inline constexpr uint8_t PICC_READ = 0x30;
inline constexpr uint8_t PICC_WRITE = 0xA0;
inline constexpr uint8_t PICC_DECREMENT = 0xC0;
inline constexpr uint8_t PICC_INCREMENT = 0xC1;
inline constexpr uint8_t PICC_RESTORE = 0xC2;
inline constexpr uint8_t PICC_TRANSFER = 0xB0;
inline constexpr uint8_t PICC_HALT = 0x50;

// Byte clocked out while a register value is read.
inline constexpr uint8_t MFRC522_DUMMY = 0x00;
// Most bytes of a card answer stored for a caller: every receive buffer
// handed to the transactions below must hold this many bytes.
inline constexpr uint8_t MFRC522_MAX_LEN = 16;

extern "C" {

// ---------------------------------------------------------------------------
// Register access (one chip-select window per frame; SPI statuses ignored)

// false selects the reader (RFID_CS low), true releases it.
void spi_cs_rfid_write(bool state);
// Register numbers above 0x3F wrap modulo 64. A read that receives nothing
// returns 0x00.
uint8_t rc522_regRead8(uint8_t reg);
void rc522_regWrite8(uint8_t reg, uint8_t data8);
// Read-modify-write in two frames; the register is always written.
void rc522_setBit(uint8_t reg, uint8_t mask);
void rc522_clearBit(uint8_t reg, uint8_t mask);
// Soft reset (PCD_RESETPHASE); does not wait for the reader.
void rc522_reset(void);
// Turns both antenna drivers on if both are off; otherwise writes nothing.
void rc522_antennaON(void);
// Reset pulse, soft reset, 25 ms receive timer, 100 % ASK, CRC preset
// 0x6363, antenna on. Reports nothing.
void rc522_init(void);

// ---------------------------------------------------------------------------
// Card transactions (true = success)

// Runs `command` with sendLen bytes of sendData in the FIFO and waits for
// completion by polling ComIrqReg at most 100 times. For PCD_TRANSCEIVE
// copies the answer into backData (at most MFRC522_MAX_LEN bytes, at least
// one) and sets *backLen to the bit count the FIFO level and RxLastBits give.
// On a timeout or a reader error (BufferOvfl, CollErr, ParityErr,
// ProtocolErr; prints "error") backData and *backLen are left alone.
// A FIFO of exactly four bytes is traced on the console.
bool rc522_toCard(uint8_t command, uint8_t *sendData, uint8_t sendLen, uint8_t *backData,
                  uint16_t *backLen);
// CRC_A of len bytes by the reader's coprocessor; pOutData gets low, high.
// A coprocessor that never finishes is not detected.
void rc522_calculateCRC(uint8_t *pIndata, uint8_t len, uint8_t *pOutData);
// REQA/WUPA as a 7-bit frame; true if the answer (ATQA) has exactly 16 bits.
// Leaves TxLastBits = 7 in BitFramingReg.
bool rc522_request(uint8_t reqMode, uint8_t *tagType);
// Anticollision, cascade level 1; true if the answer is five whole bytes
// whose last is the XOR of the first four.
bool rc522_antiColl(uint8_t *serNum);
// HLTA with its CRC_A; the (normally absent) answer is ignored.
void rc522_halt(void);
// Request, anticollision if the request succeeded, and always a halt.
// True: id[0..3] is the identifier, id[4] its check byte.
bool rc522_checkCard(uint8_t *id);
// True if the four identifier bytes are the same.
bool rc522_compareIds(uint8_t *idCurrent, uint8_t *idReference);

}  // extern "C"
