/*
 * Interprets ARMv6-M Thumb code block by block. run() finds the block at pc_, asks whether it may
 * start, and executes its decoded instructions until one leaves the block or its end is reached.
 * Blocks in read-only mappings are scanned once and kept decoded, while code in writable memory is
 * decoded as it runs. I/O accesses, faults, sleeps and exceptions go to the EngineClient, which
 * may change the CPU through the register API. Inside a block the current address is a local
 * variable, so pc_ has to be set before a client call that may look at it.
 */
#include "interpreter.h"
#include "emulator/hex_text.h"
#include "emulator/thumb.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace emulator {
namespace {

// Loads and stores copy guest bytes straight into host integers, which gives the right value only
// on a host with the guest's byte order.
static_assert(std::endian::native == std::endian::little, "guest memory is read in place");

// Operations, in the order of the ARMv6-M ARM's Thumb encoding tables (A5.2).
enum Op : uint8_t {
  kUndecoded = 0,
  // Each table is one contiguous range, which execute() dispatches on.
  // A5.2.1 Shift (immediate), add, subtract, move, and compare
  kLslImm, kLsrImm, kAsrImm, kAddReg, kSubReg, kAddImm3, kSubImm3, kMovImm, kCmpImm, kAddImm8, kSubImm8,
  // A5.2.2 Data processing
  kAnd, kEor, kLslReg, kLsrReg, kAsrReg, kAdc, kSbc, kRor, kTst, kRsb, kCmp, kCmn, kOrr, kMul, kBic, kMvn,
  // A5.2.3 Special data instructions and branch and exchange
  kAddHi, kAddPc, kCmpHi, kMovHi, kMovPc, kBx, kBlx,
  // A5.2.4 Load/store single data item, with the load from the literal pool
  // and the multiple loads and stores of A5.2
  kLdrLiteral, kStrReg, kStrhReg, kStrbReg, kLdrsbReg, kLdrReg, kLdrhReg, kLdrbReg, kLdrshReg,
  kStrImm, kLdrImm, kStrbImm, kLdrbImm, kStrhImm, kLdrhImm, kStrSp, kLdrSp, kStm, kLdm,
  // A5.2 Generate PC- and SP-relative address
  kAdr, kAddRdSp,
  // A5.2.5 Miscellaneous 16-bit instructions
  kAddSp, kSubSp, kSxth, kSxtb, kUxth, kUxtb, kPush, kPop, kPopPc, kCps, kRev, kRev16, kRevsh, kBkpt,
  kNop, kYield, kWfe, kWfi, kSev,
  // A5.2.6 Conditional branch, and Supervisor Call
  kBCond, kUdf, kSvc,
  // A5.2 Unconditional branch, and A5.3 32-bit instructions
  kB, kBl, kMsr, kMrs, kBarrier, kIsb, kUdf32,
  // Two sizes of undefined instruction, because the block scan takes an instruction's length from
  // its operation.
  kUndefined16, kUndefined32,
  // Not instructions: a 32-bit instruction whose second halfword cannot be
  // fetched, and a watched address (the instruction is decoded again there).
  kFetchError, kWatched16, kWatched32,
  kOpCount
};

// The operations of each table, for a dispatch with one case per operation:
// each part then inlines with its operation known and its own switch folded.
#define HALYARD_SHIFT_ADD_SUBTRACT_MOVE_COMPARE_OPS(X) \
  X(kLslImm) X(kLsrImm) X(kAsrImm) X(kAddReg) X(kSubReg) X(kAddImm3) X(kSubImm3) X(kMovImm) X(kCmpImm) \
  X(kAddImm8) X(kSubImm8)
#define HALYARD_DATA_PROCESSING_OPS(X) \
  X(kAnd) X(kEor) X(kLslReg) X(kLsrReg) X(kAsrReg) X(kAdc) X(kSbc) X(kRor) X(kTst) X(kRsb) X(kCmp) X(kCmn) \
  X(kOrr) X(kMul) X(kBic) X(kMvn)
#define HALYARD_SPECIAL_DATA_AND_BRANCH_EXCHANGE_OPS(X) \
  X(kAddHi) X(kAddPc) X(kCmpHi) X(kMovHi) X(kMovPc) X(kBx) X(kBlx)
#define HALYARD_LOAD_STORE_OPS(X) \
  X(kLdrLiteral) X(kStrReg) X(kStrhReg) X(kStrbReg) X(kLdrsbReg) X(kLdrReg) X(kLdrhReg) X(kLdrbReg) \
  X(kLdrshReg) X(kStrImm) X(kLdrImm) X(kStrbImm) X(kLdrbImm) X(kStrhImm) X(kLdrhImm) X(kStrSp) X(kLdrSp) \
  X(kStm) X(kLdm)
#define HALYARD_RELATIVE_ADDRESS_OPS(X) \
  X(kAdr) X(kAddRdSp)
#define HALYARD_MISCELLANEOUS_OPS(X) \
  X(kAddSp) X(kSubSp) X(kSxth) X(kSxtb) X(kUxth) X(kUxtb) X(kPush) X(kPop) X(kPopPc) X(kCps) X(kRev) \
  X(kRev16) X(kRevsh) X(kBkpt) X(kNop) X(kYield) X(kWfe) X(kWfi) X(kSev)
#define HALYARD_CONDITIONAL_BRANCH_AND_SUPERVISOR_CALL_OPS(X) \
  X(kBCond) X(kUdf) X(kSvc)
#define HALYARD_UNCONDITIONAL_BRANCH_AND_WIDE_OPS(X) \
  X(kB) X(kBl) X(kMsr) X(kMrs) X(kBarrier) X(kIsb) X(kUdf32)

// Every operation is in one table, or is one of the six handled by execute() itself.
#define HALYARD_COUNT(op) +1
// The six are kUndecoded, kUndefined16, kUndefined32, kFetchError, kWatched16 and kWatched32. An
// operation added to the enum but to no list makes the sums differ and stops the build, instead of
// reaching the unreachable default in execute().
static_assert(6 HALYARD_SHIFT_ADD_SUBTRACT_MOVE_COMPARE_OPS(HALYARD_COUNT) HALYARD_DATA_PROCESSING_OPS(HALYARD_COUNT)
                      HALYARD_SPECIAL_DATA_AND_BRANCH_EXCHANGE_OPS(HALYARD_COUNT) HALYARD_LOAD_STORE_OPS(HALYARD_COUNT)
                          HALYARD_RELATIVE_ADDRESS_OPS(HALYARD_COUNT) HALYARD_MISCELLANEOUS_OPS(HALYARD_COUNT)
                              HALYARD_CONDITIONAL_BRANCH_AND_SUPERVISOR_CALL_OPS(HALYARD_COUNT)
                                  HALYARD_UNCONDITIONAL_BRANCH_AND_WIDE_OPS(HALYARD_COUNT) ==
              kOpCount);
#undef HALYARD_COUNT

// What the block scan must know of an operation: its length in bytes, and whether the block has to
// stop after it.
struct OpInfo {
  uint8_t size;
  bool ends_block;
};

constexpr auto kOpInfo = [] {
  std::array<OpInfo, kOpCount> info{};
  for (OpInfo& entry : info) {
    entry = OpInfo{2, false};
  }
  for (Op op : {kBl, kMsr, kMrs, kBarrier, kIsb, kUdf32, kUndefined32, kFetchError, kWatched32}) {
    info[op].size = 4;
  }
  // kCps, kMsr, kIsb and kYield do not jump, but ending the block after them brings control back
  // to the checks made between blocks, for instance once PRIMASK or CONTROL has changed.
  for (Op op : {kAddPc, kMovPc, kBx, kBlx, kPopPc, kCps, kBkpt, kYield, kWfe, kWfi, kBCond, kUdf, kSvc, kB, kBl,
                kMsr, kIsb, kUdf32, kUndefined16, kUndefined32, kFetchError}) {
    info[op].ends_block = true;
  }
  return info;
}();

// Registers in a list of PUSH, POP, STM or LDM (bits 0-15): looked up, as
// std::popcount without a host instruction for it is a library call.
constexpr auto kBitCount = [] {
  std::array<uint8_t, 256> count{};
  for (size_t byte = 0; byte < count.size(); ++byte) {
    count[byte] = static_cast<uint8_t>(std::popcount(byte));
  }
  return count;
}();

// Adds the counts of the two bytes: 0x4013 has three bits in 0x13 and one in 0x40, so four
// registers and 16 bytes of stack.
constexpr int registerCount(uint32_t list) { return kBitCount[list & 0xFF] + kBitCount[(list >> 8) & 0xFF]; }

using Instruction = Interpreter::Instruction;

constexpr Instruction make(Op op, uint32_t d = 0, uint32_t n = 0, uint32_t m = 0, uint32_t imm = 0) {
  return Instruction{op, static_cast<uint8_t>(d), static_cast<uint8_t>(n), static_cast<uint8_t>(m), imm};
}

using thumb::isWide;
using thumb::signExtend;

// A5.2: 16-bit Thumb instructions.
Instruction decode16(uint32_t op) {
  const uint32_t lo = op & 7;
  const uint32_t mid = (op >> 3) & 7;
  const uint32_t hi = (op >> 6) & 7;
  const uint32_t r8 = (op >> 8) & 7;
  const uint32_t imm8 = op & 0xFF;
  const uint32_t imm5 = (op >> 6) & 0x1F;
  // The top five bits pick the format. 0x4770 gives 8, has bit 10 set and 3 in bits 8-9, and bit 7
  // is clear, so it becomes kBx with m = 14, a return through LR.
  switch (op >> 11) {
    case 0x00:
      return make(kLslImm, lo, 0, mid, imm5);
    case 0x01:
      // A right shift by 0 is encoded nowhere: the field value 0 means 32. For the left shift
      // above, 0 stays 0 and makes a plain move.
      return make(kLsrImm, lo, 0, mid, imm5 == 0 ? 32 : imm5);
    case 0x02:
      return make(kAsrImm, lo, 0, mid, imm5 == 0 ? 32 : imm5);
    case 0x03: {
      static constexpr Op kOps[] = {kAddReg, kSubReg, kAddImm3, kSubImm3};
      // Bits 6-8 are a register or a 3-bit number, depending on bit 10. Both m and imm receive
      // them, and the operation reads the one it needs.
      return make(kOps[(op >> 9) & 3], lo, mid, hi, hi);
    }
    case 0x04:
      return make(kMovImm, r8, 0, 0, imm8);
    case 0x05:
      return make(kCmpImm, r8, 0, 0, imm8);
    case 0x06:
      return make(kAddImm8, r8, 0, 0, imm8);
    case 0x07:
      return make(kSubImm8, r8, 0, 0, imm8);
    case 0x08:
      if ((op & 0x0400) == 0) {
        static constexpr Op kOps[] = {kAnd, kEor, kLslReg, kLsrReg, kAsrReg, kAdc, kSbc, kRor,
                                      kTst, kRsb, kCmp,    kCmn,    kOrr,    kMul, kBic, kMvn};
        return make(kOps[(op >> 6) & 0xF], lo, 0, mid);
      } else {
        // Bit 7 is the top bit of a four-bit register number: 0x4485 has 5 in its low bits and bit
        // 7 set, so dn is 13, the SP.
        const uint32_t dn = (op & 7) | ((op >> 4) & 8);
        const uint32_t m = (op >> 3) & 0xF;
        switch ((op >> 8) & 3) {
          case 0:
            // Writing the PC is an operation of its own because it ends the block, and kOpInfo can
            // tell that only by the operation.
            return make(dn == 15 ? kAddPc : kAddHi, dn, 0, m);
          case 1:
            return make(kCmpHi, dn, 0, m);
          case 2:
            return make(dn == 15 ? kMovPc : kMovHi, dn, 0, m);
          default:
            return make((op & 0x80) != 0 ? kBlx : kBx, 0, 0, m);
        }
      }
    case 0x09:
      return make(kLdrLiteral, r8, 0, 0, imm8 * 4);
    case 0x0A:
    case 0x0B: {
      static constexpr Op kOps[] = {kStrReg, kStrhReg, kStrbReg, kLdrsbReg, kLdrReg, kLdrhReg, kLdrbReg, kLdrshReg};
      return make(kOps[(op >> 9) & 7], lo, mid, hi);
    }
    case 0x0C:
      return make(kStrImm, lo, mid, 0, imm5 * 4);
    case 0x0D:
      return make(kLdrImm, lo, mid, 0, imm5 * 4);
    case 0x0E:
      return make(kStrbImm, lo, mid, 0, imm5);
    case 0x0F:
      return make(kLdrbImm, lo, mid, 0, imm5);
    case 0x10:
      return make(kStrhImm, lo, mid, 0, imm5 * 2);
    case 0x11:
      return make(kLdrhImm, lo, mid, 0, imm5 * 2);
    case 0x12:
      return make(kStrSp, r8, 13, 0, imm8 * 4);
    case 0x13:
      return make(kLdrSp, r8, 13, 0, imm8 * 4);
    case 0x14:
      return make(kAdr, r8, 0, 0, imm8 * 4);
    case 0x15:
      return make(kAddRdSp, r8, 13, 0, imm8 * 4);
    case 0x16:
    case 0x17:
      switch ((op >> 8) & 0xF) {
        case 0x0:
          // The 7-bit field counts words: 0xB082 has bit 7 set and the value 2, so it takes 8 from
          // the SP.
          return make((op & 0x80) != 0 ? kSubSp : kAddSp, 13, 13, 0, (op & 0x7F) * 4);
        case 0x2: {
          static constexpr Op kOps[] = {kSxth, kSxtb, kUxth, kUxtb};
          return make(kOps[(op >> 6) & 3], lo, 0, mid);
        }
        case 0x4:
        case 0x5:  // the LR as bit 14 of the list
          // Moving bit 8 to bit 14 makes each bit's position its register number, so the store
          // loop needs no special case. 0xB510 becomes the list 0x4010, r4 and LR.
          return make(kPush, 0, 13, 0, imm8 | (op & 0x100) << 6);
        case 0x6:
          // The mask leaves out bit 4, which is the new PRIMASK value: 0xB662 writes 0 and 0xB672
          // writes 1.
          if ((op & 0xFFEF) == 0xB662) {
            return make(kCps, 0, 0, 0, (op >> 4) & 1);
          }
          return make(kUndefined16);
        case 0xA: {
          static constexpr Op kOps[] = {kRev, kRev16, kUndefined16, kRevsh};
          return make(kOps[(op >> 6) & 3], lo, 0, mid);
        }
        case 0xC:
          return make(kPop, 0, 13, 0, imm8);
        case 0xD:
          // Bit 15 stands for the PC, so that registerCount() includes its word; miscellaneous()
          // loads it apart from r0-r7.
          return make(kPopPc, 0, 13, 0, imm8 | 0x8000);
        case 0xE:
          return make(kBkpt, 0, 0, 0, imm8);
        case 0xF: {
          if ((op & 0xF) != 0) {
            return make(kUndefined16);  // IT is not in ARMv6-M
          }
          static constexpr Op kHints[] = {kNop, kYield, kWfe, kWfi, kSev};
          const uint32_t hint = (op >> 4) & 0xF;
          return make(hint < std::size(kHints) ? kHints[hint] : kNop);  // unallocated hints run as NOP
        }
        default:  // CBZ, CBNZ and the rest are not in ARMv6-M
          return make(kUndefined16);
      }
    case 0x18:
      return make(kStm, 0, r8, 0, imm8);
    case 0x19:
      return make(kLdm, 0, r8, 0, imm8);
    case 0x1A:
    case 0x1B: {
      // The condition travels in the d field. Since 0xE and 0xF are taken by UDF and SVC, kBCond
      // carries only 0 to 0xD, which lets conditionHolds() treat 0xD as its default.
      const uint32_t cond = (op >> 8) & 0xF;
      if (cond == 0xE) return make(kUdf, 0, 0, 0, imm8);
      if (cond == 0xF) return make(kSvc, 0, 0, 0, imm8);
      return make(kBCond, cond, 0, 0, thumb::conditionalBranchOffset(op));
    }
    case 0x1C:
      return make(kB, 0, 0, 0, thumb::branchOffset(op));
    default:
      return make(kUndefined16);
  }
}

// A5.3: the 32-bit Thumb instructions ARMv6-M has.
Instruction decode32(uint32_t first, uint32_t second) {
  if (thumb::isBl(first, second)) return make(kBl, 0, 0, 0, thumb::blOffset(first, second));
  if ((first & 0xFFF0) == 0xF380 && (second & 0xFF00) == 0x8800) {
    // MSR has its source register in n, and MRS below its destination in d. Both carry the special
    // register's number in imm, for writeSpecial() and readSpecial().
    return make(kMsr, 0, first & 0xF, 0, second & 0xFF);
  }
  if (first == 0xF3EF && (second & 0xF000) == 0x8000) {
    return make(kMrs, (second >> 8) & 0xF, 0, 0, second & 0xFF);
  }
  if (first == 0xF3BF) {
    // The low four bits, the barrier's option, are ignored.
    switch (second & 0xFFF0) {
      case 0x8F40:  // DSB
      case 0x8F50:  // DMB
        return make(kBarrier);
      case 0x8F60:
        return make(kIsb);
      default:
        break;
    }
  }
  if ((first & 0xFFF0) == 0xF7F0 && (second & 0xF000) == 0xA000) {
    return make(kUdf32);
  }
  return make(kUndefined32);
}

// Codes that differ only in bit 0 are opposites. After comparing 3 with 5, N is set and V is
// clear, so 0xB holds and 0xA does not.
bool conditionHolds(uint32_t cond, bool n, bool z, bool c, bool v) {
  switch (cond) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    case 0xA: return n == v;
    case 0xB: return n != v;
    case 0xC: return !z && n == v;
    default: return z || n != v;  // 0xD, LE
  }
}

// Takes at most 4 bytes and leaves the upper ones zero: 0x34, 0x12 read as two bytes give 0x1234.
// Going through memcpy, the host pointer needs no alignment.
uint32_t readLe(const uint8_t* p, int bytes) {
  uint32_t value = 0;
  std::memcpy(&value, p, static_cast<size_t>(bytes));
  return value;
}

constexpr uint32_t kThumbBit = 1u << 24;

}  // namespace

static_assert(kUndecoded == 0, "a zeroed decoded table reads as undecoded");

// One entry for each page of the 4 GiB address space, so an address finds its mapping by a shift
// and a lookup instead of a search.
Interpreter::Interpreter(EngineClient& client) : client_(client) { page_index_.allocate(size_t{1} << (32 - kPageShift)); }

// ---------------------------------------------------------------- memory map

void Interpreter::addMapping(uint32_t base, uint32_t size, uint8_t* host, Kind kind) {
  // The sum is taken in 64 bits because a mapping may end exactly at the top of the address space:
  // 0xFFFFF000 plus 0x1000 is allowed, but would wrap to 0 in 32 bits.
  if (base % kMappingGranule != 0 || size % kMappingGranule != 0 || size == 0 ||
      uint64_t{base} + size > (uint64_t{1} << 32)) {
    throw std::invalid_argument("mapping at " + hexWord(base) + " is not in whole 4 KiB pages");
  }
  if (mapping_count_ == kMaxMappings) {
    throw std::length_error("too many mappings");
  }
  Mapping& mapping = mappings_[mapping_count_];
  mapping.base = base;
  mapping.size = size;
  mapping.host = host;
  mapping.kind = kind;
  // If mappings overlap, the one added later takes over the shared pages.
  for (uint32_t page = base >> kPageShift; page < (uint64_t{base} + size) >> kPageShift; ++page) {
    page_index_[page] = static_cast<uint8_t>(mapping_count_);
  }
  ++mapping_count_;
}

// Keeps the host pointer without copying the memory, so the buffer must hold size bytes and
// outlive its use here. The writable flag limits the guest's stores only; writeMemory() reaches
// read-only mappings too.
void Interpreter::mapMemory(uint32_t base, uint32_t size, uint8_t* host, bool writable) {
  addMapping(base, size, host, writable ? Kind::kRam : Kind::kRom);
}

// There is no host memory behind these addresses: guest loads and stores become ioRead() and
// ioWrite() calls, and fetch() refuses to take code from them.
void Interpreter::mapIo(uint32_t base, uint32_t size) { addMapping(base, size, nullptr, Kind::kIo); }

// Copies piece by piece, since a range may run through neighbouring mappings with unrelated host
// buffers. On reaching I/O or an unmapped address it returns false, with the earlier pieces
// already in bytes.
bool Interpreter::readMemory(uint32_t address, std::span<uint8_t> bytes) const {
  for (size_t done = 0; done < bytes.size();) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    const Mapping& mapping = mappingAt(at);
    if (mapping.kind != Kind::kRom && mapping.kind != Kind::kRam) {
      return false;
    }
    // The rest of the request or the rest of the mapping, whichever is smaller. 16 bytes at
    // 0x20000FF8, in a mapping that ends at 0x20001000, are copied as 8 and then 8 from the next
    // one.
    const size_t chunk = std::min<size_t>(bytes.size() - done, mapping.base + uint64_t{mapping.size} - at);
    std::memcpy(bytes.data() + done, mapping.host + (at - mapping.base), chunk);
    done += chunk;
  }
  return true;
}

bool Interpreter::writeMemory(uint32_t address, std::span<const uint8_t> bytes) {
  for (int pass = 0; pass < 2; ++pass) {  // the first pass checks, so that nothing is written half
    for (size_t done = 0; done < bytes.size();) {
      const uint32_t at = address + static_cast<uint32_t>(done);
      Mapping& mapping = mappingAt(at);
      if (mapping.kind != Kind::kRom && mapping.kind != Kind::kRam) {
        return false;
      }
      const size_t chunk = std::min<size_t>(bytes.size() - done, mapping.base + uint64_t{mapping.size} - at);
      if (pass == 1) {
        uint8_t* target = mapping.host + (at - mapping.base);
        std::memcpy(target, bytes.data() + done, chunk);
        // Only read-only mappings keep decoded code, so a write to RAM has no table to drop.
        if (mapping.kind == Kind::kRom) {
          dropDecodedCode(target, target + chunk);
        }
      }
      done += chunk;
    }
  }
  return true;
}

void Interpreter::dropDecodedCode(const uint8_t* host_begin, const uint8_t* host_end) {
  // Every read-only mapping of that memory (flash and its alias) and every
  // block there: a block may reach into the bytes written from before them.
  for (int i = 1; i < mapping_count_; ++i) {
    Mapping& mapping = mappings_[i];
    // Compared by host pointer rather than guest address, because the host memory is what a
    // mapping and its alias share. The ranges are half open, so merely touching ends do not count.
    if (mapping.kind == Kind::kRom && mapping.host < host_end && host_begin < mapping.host + mapping.size) {
      // Empty tables make blockSize() allocate and scan afresh. Watches survive this, as
      // scanBlock() looks them up in watched_.
      mapping.decoded.clear();
      mapping.block_sizes.clear();
    }
  }
}

// ---------------------------------------------------------------- decoding and blocks

bool Interpreter::fetch(uint32_t pc, Instruction& instruction, uint32_t& fault_address) const {
  // Returns false only if the first halfword is not in RAM or ROM. It never yields a watched or
  // undecoded operation, so executing its result cannot lead back to the watch check.
  const Mapping& mapping = mappingAt(pc);
  if (mapping.kind != Kind::kRom && mapping.kind != Kind::kRam) {
    fault_address = pc;
    return false;
  }
  const uint32_t first = readLe(mapping.host + (pc - mapping.base), 2);
  if (!isWide(first)) {
    instruction = decode16(first);
    return true;
  }
  const Mapping& next = mappingAt(pc + 2);
  if (next.kind != Kind::kRom && next.kind != Kind::kRam) {
    // Reported as a decoded instruction and not as a failure, so that the fault is raised only
    // when execution gets here.
    instruction = make(kFetchError);
    return true;
  }
  instruction = decode32(first, readLe(next.host + (pc + 2 - next.base), 2));
  return true;
}

// Gives the length in bytes of the block at pc, or 0 where no code can be fetched. In read-only
// memory the scan is done once; the tables are allocated when the first block of a mapping is
// wanted.
uint32_t Interpreter::blockSize(uint32_t pc) {
  Mapping& mapping = mappingAt(pc);
  if (mapping.kind == Kind::kRom) {
    if (mapping.block_sizes.empty()) {
      mapping.decoded.allocate(mapping.size / 2);
      mapping.block_sizes.allocate(mapping.size / 2);
    }
    // The tables have one entry per halfword: with the mapping at 0x08000000, pc 0x08000104 uses
    // entry 0x82. A size of 0 means not scanned yet, as a scanned block has at least one
    // instruction.
    uint16_t& size = mapping.block_sizes[(pc - mapping.base) >> 1];
    if (size == 0) {
      size = static_cast<uint16_t>(scanBlock(pc));
    }
    return size;
  }
  return mapping.kind == Kind::kRam ? scanBlock(pc) : 0;
}

// Walks from start to the first instruction that ends a block or to the end of the page, and
// returns the length in bytes. For read-only memory it also fills the decoded table, which
// runDecodedBlock() relies on.
uint32_t Interpreter::scanBlock(uint32_t start) {
  Mapping& mapping = mappingAt(start);
  const bool cached = mapping.kind == Kind::kRom;
  // The mask needs kBlockPage to be a power of two. In the topmost page the sum wraps to 0, so
  // blocks there end after one instruction.
  const uint32_t page_end = (start & ~(kBlockPage - 1)) + kBlockPage;
  uint32_t pc = start;
  for (;;) {
    Instruction instruction;
    uint32_t fault_address = 0;
    if (!fetch(pc, instruction, fault_address)) {
      return pc - start;  // only the first can fail: a block stays in one mapping
    }
    const OpInfo info = kOpInfo[instruction.op];
    if (cached) {
      const bool watched = !watched_.empty() && watched_.contains(pc);
      // The marker has the length of the instruction it replaces, and info was taken from the real
      // one, so the block's extent is the same with or without the watch.
      mapping.decoded[(pc - mapping.base) >> 1] = watched ? make(info.size == 4 ? kWatched32 : kWatched16) : instruction;
    }
    pc += info.size;
    if (info.ends_block || pc >= page_end) {
      break;
    }
    // As Unicorn: an instruction that would reach into the next page starts a block there.
    if (pc + 2 == page_end && isWide(readLe(mapping.host + (pc - mapping.base), 2))) {
      break;
    }
  }
  return pc - start;
}

// Bit 0 is dropped because Thumb code addresses often carry it. Only an entry already decoded is
// replaced here; for code not yet scanned, scanBlock() finds the address in watched_ later.
void Interpreter::watchExecution(uint32_t address) {
  address &= ~1u;
  watched_.insert(address);
  Mapping& mapping = mappingAt(address);
  if (mapping.kind == Kind::kRom && !mapping.decoded.empty()) {
    Instruction& entry = mapping.decoded[(address - mapping.base) >> 1];
    if (entry.op != kUndecoded && entry.op != kWatched16 && entry.op != kWatched32) {
      entry = make(kOpInfo[entry.op].size == 4 ? kWatched32 : kWatched16);
    }
  }
}

void Interpreter::unwatchExecution(uint32_t address) {
  address &= ~1u;
  watched_.erase(address);
  Mapping& mapping = mappingAt(address);
  if (mapping.kind == Kind::kRom && !mapping.decoded.empty()) {
    Instruction& entry = mapping.decoded[(address - mapping.base) >> 1];
    uint32_t fault_address = 0;
    if (entry.op == kWatched16 || entry.op == kWatched32) {
      // entry refers into the table, so this puts the real instruction back in place. It cannot
      // fail, as the address lies in a read-only mapping.
      fetch(address, entry, fault_address);
    }
  }
}

// The flag lets load() and store() skip the list with a single test while nothing is watched.
// Equal watches are kept side by side.
void Interpreter::watchMemory(uint32_t address, uint32_t length, bool reads, bool writes) {
  memory_watches_.push_back({address, length, reads, writes});
  watching_memory_ = true;
}

void Interpreter::unwatchMemory(uint32_t address, uint32_t length, bool reads, bool writes) {
  // Removes one equal entry, so a range watched twice must be unwatched twice. A watch that was
  // never set is ignored.
  const auto it = std::ranges::find(memory_watches_, MemoryWatch{address, length, reads, writes});
  if (it != memory_watches_.end()) {
    memory_watches_.erase(it);
    watching_memory_ = !memory_watches_.empty();
  }
}

// ---------------------------------------------------------------- memory access

template <int kBytes>
bool Interpreter::load(uint32_t pc, uint32_t address, uint32_t& value) {
  // For one byte the mask is 0 and nothing is misaligned; for a word, 0x20000002 leaves 2 and
  // faults. An aligned access cannot straddle two mappings, so one lookup is enough. On false the
  // fault has been reported and value is untouched.
  if ((address & (kBytes - 1)) != 0) {
    fault(CoreFault::kUnalignedAccess, pc, address);
    return false;
  }
  const Mapping& mapping = mappingAt(address);
  if (mapping.kind == Kind::kRam || mapping.kind == Kind::kRom) {
    value = readLe(mapping.host + (address - mapping.base), kBytes);
    if (watching_memory_) [[unlikely]] {
      noteWatchedAccess(pc, address, kBytes, false);
    }
    return true;
  }
  if (mapping.kind == Kind::kIo) {
    pc_ = pc;  // the client may look at the instruction making the access
    value = client_.ioRead(address, kBytes);
    return true;
  }
  fault(CoreFault::kBusError, pc, address);
  return false;
}

template <int kBytes>
bool Interpreter::store(uint32_t pc, uint32_t address, uint32_t value) {
  if ((address & (kBytes - 1)) != 0) {
    fault(CoreFault::kUnalignedAccess, pc, address);
    return false;
  }
  const Mapping& mapping = mappingAt(address);
  if (mapping.kind == Kind::kRam) {
    std::memcpy(mapping.host + (address - mapping.base), &value, kBytes);
    // The client is told after the write, so it finds the new value in memory.
    if (watching_memory_) [[unlikely]] {
      noteWatchedAccess(pc, address, kBytes, true);
    }
    return true;
  }
  if (mapping.kind == Kind::kIo) {
    pc_ = pc;
    // The client gets only the bytes stored: a halfword store of 0x12345678 passes 0x5678. A word
    // is kept out of the mask because a shift by 32 is undefined.
    client_.ioWrite(address, kBytes, kBytes == 4 ? value : value & ((1u << (8 * kBytes)) - 1));
    return true;
  }
  fault(CoreFault::kBusError, pc, address);
  return false;
}

// Tests the whole range of a multiple load or store before anything moves, so that a fault leaves
// registers and memory as they were. Once it returns true, loadWordChecked() and
// storeWordChecked() may be used on these words.
bool Interpreter::checkWords(uint32_t pc, uint32_t address, int count, bool is_write) {
  if ((address & 3u) != 0) {
    fault(CoreFault::kUnalignedAccess, pc, address);
    return false;
  }
  for (int i = 0; i < count; ++i) {
    const uint32_t at = address + 4 * static_cast<uint32_t>(i);
    const Kind kind = mappingAt(at).kind;
    if (kind == Kind::kNone || (is_write && kind == Kind::kRom)) {
      fault(CoreFault::kBusError, pc, at);
      return false;
    }
  }
  // One call covers the whole transfer, and it comes before the words move.
  if (watching_memory_) [[unlikely]] {
    noteWatchedAccess(pc, address, 4 * static_cast<uint32_t>(count), is_write);
  }
  return true;
}

// Reports an access at most once, for the first watch it touches, even if several overlap.
void Interpreter::noteWatchedAccess(uint32_t pc, uint32_t address, uint32_t bytes, bool is_write) {
  for (const MemoryWatch& watch : memory_watches_) {
    if (watch.touchedBy(address, bytes, is_write)) {
      if (mappingAt(address).kind == Kind::kIo) {
        return;  // plain memory only
      }
      pc_ = pc;
      client_.onWatchedAccess(address, bytes, is_write);
      if (stop_requested_) {
        // With the end at 0, the test pc >= block_end_ succeeds after the current instruction.
        // That instruction completes, the next does not start, and the loop sees the stop request.
        block_end_ = 0;
      }
      return;
    }
  }
}

// Only for an address that checkWords() accepted: neither alignment nor the kind of mapping is
// tested, and an unmapped address would have no host memory to read.
uint32_t Interpreter::loadWordChecked(uint32_t pc, uint32_t address) {
  const Mapping& mapping = mappingAt(address);
  if (mapping.kind == Kind::kIo) {
    pc_ = pc;
    return client_.ioRead(address, 4);
  }
  return readLe(mapping.host + (address - mapping.base), 4);
}

void Interpreter::storeWordChecked(uint32_t pc, uint32_t address, uint32_t value) {
  const Mapping& mapping = mappingAt(address);
  if (mapping.kind == Kind::kIo) {
    pc_ = pc;
    client_.ioWrite(address, 4, value);
    return;
  }
  std::memcpy(mapping.host + (address - mapping.base), &value, 4);
}

// ---------------------------------------------------------------- instructions

uint32_t Interpreter::addWithCarry(uint32_t x, uint32_t y, bool carry_in) {
  // The 64-bit sum keeps the carry in bit 32. SBC passes ~y: 5 - 3 with C set is 5 + 0xFFFFFFFC +
  // 1 = 0x100000002, so the result is 2 and C stays set, meaning no borrow.
  const uint64_t sum = uint64_t{x} + y + (carry_in ? 1 : 0);
  const auto result = static_cast<uint32_t>(sum);
  c_ = (sum >> 32) != 0;
  // Signed overflow means that both operands have the sign the result lacks: 0x7FFFFFFF + 1 gives
  // 0x80000000 and sets V.
  v_ = (((x ^ result) & (y ^ result)) >> 31) != 0;
  setNz(result);
  return result;
}

// The usual ADDS, SUBS and CMP: no carry in, C and V from the host's overflow checks.
uint32_t Interpreter::addFlags(uint32_t x, uint32_t y) {
  uint32_t result = 0;
  int32_t ignored = 0;
  // Unsigned overflow is the carry, signed overflow is V: 0xFFFFFFFF + 1 gives 0 with C set, but V
  // clear, since it is -1 + 1.
  c_ = __builtin_add_overflow(x, y, &result);
  v_ = __builtin_add_overflow(static_cast<int32_t>(x), static_cast<int32_t>(y), &ignored);
  setNz(result);
  return result;
}

// The compares call this for the flags and drop the result. 3 - 5 gives 0xFFFFFFFE with C clear, N
// set and V clear, so both the unsigned lower (0x3) and signed less-than (0xB) conditions hold.
uint32_t Interpreter::subtractFlags(uint32_t x, uint32_t y) {
  uint32_t result = 0;
  int32_t ignored = 0;
  c_ = !__builtin_sub_overflow(x, y, &result);  // C is NOT borrow
  v_ = __builtin_sub_overflow(static_cast<int32_t>(x), static_cast<int32_t>(y), &ignored);
  setNz(result);
  return result;
}

// Used by BX and by POP with the PC, the two instructions here that can return from an exception.
// In thread mode a target of 0xFFFFFFF9 gets no special treatment.
Interpreter::Flow Interpreter::branchWithInterworking(uint32_t pc, uint32_t target) {
  (void)pc;
  // An EXC_RETURN value loaded in handler mode returns from the exception;
  // the machine unstacks through the register API.
  if (ipsr_ != 0 && (target >> 28) == 0xF) {
    // pc_ takes the whole value, bit 0 included, so that the client can read it back through the
    // register API.
    pc_ = target;
    client_.onExceptionReturn();
    return Flow::kLeave;
  }
  // Bit 0 is EPSR.T: clear, the next instruction faults (INVSTATE).
  thumb_ = (target & 1u) != 0;
  pc_ = target & ~1u;
  return Flow::kLeave;
}

// A5.2.1 Shift (immediate), add, subtract, move, and compare.
Interpreter::Flow Interpreter::shiftAddSubtractMoveCompare(const Instruction& in, uint8_t op) {
  uint32_t* const r = r_;
  switch (static_cast<Op>(op)) {
    case kLslImm: {
      const uint32_t value = r[in.m];
      const uint32_t shift = in.imm;
      if (shift != 0) {
        // C is the last bit shifted out: 0x80000001 shifted by 1 gives 2 and sets C. A shift of 0
        // must skip this, both to keep C and because value >> 32 is undefined.
        c_ = ((value >> (32 - shift)) & 1u) != 0;
      }
      const uint32_t result = shift == 0 ? value : value << shift;
      r[in.d] = result;
      setNz(result);
      return Flow::kNext;
    }
    case kLsrImm: {  // shift 1..32
      const uint32_t value = r[in.m];
      c_ = ((value >> (in.imm - 1)) & 1u) != 0;
      // The host cannot shift by 32, so that case is spelled out: the result is 0, and C has
      // already taken bit 31.
      const uint32_t result = in.imm == 32 ? 0 : value >> in.imm;
      r[in.d] = result;
      setNz(result);
      return Flow::kNext;
    }
    case kAsrImm: {  // shift 1..32
      const auto value = static_cast<int32_t>(r[in.m]);
      c_ = ((value >> (in.imm - 1)) & 1) != 0;
      // Shifting by 31 already fills the word with the sign bit, which is also the result for 32.
      const auto result = static_cast<uint32_t>(value >> (in.imm == 32 ? 31 : in.imm));
      r[in.d] = result;
      setNz(result);
      return Flow::kNext;
    }
    case kAddReg:
      r[in.d] = addFlags(r[in.n], r[in.m]);
      return Flow::kNext;
    case kSubReg:
      r[in.d] = subtractFlags(r[in.n], r[in.m]);
      return Flow::kNext;
    case kAddImm3:
      r[in.d] = addFlags(r[in.n], in.imm);
      return Flow::kNext;
    case kSubImm3:
      r[in.d] = subtractFlags(r[in.n], in.imm);
      return Flow::kNext;
    case kMovImm:
      r[in.d] = in.imm;
      setNz(in.imm);
      return Flow::kNext;
    case kCmpImm:
      subtractFlags(r[in.d], in.imm);
      return Flow::kNext;
    case kAddImm8:
      r[in.d] = addFlags(r[in.d], in.imm);
      return Flow::kNext;
    case kSubImm8:
      r[in.d] = subtractFlags(r[in.d], in.imm);
      return Flow::kNext;
    // execute() passes only operations from this table's list. One listed there without a case
    // here would be undefined behaviour, not an error; the same goes for the other parts.
    default:
      __builtin_unreachable();
  }
}

// A5.2.2 Data processing.
Interpreter::Flow Interpreter::dataProcessing(const Instruction& in, uint8_t op) {
  uint32_t* const r = r_;
  switch (static_cast<Op>(op)) {
    case kAnd:
      r[in.d] &= r[in.m];
      setNz(r[in.d]);
      return Flow::kNext;
    case kEor:
      r[in.d] ^= r[in.m];
      setNz(r[in.d]);
      return Flow::kNext;
    case kLslReg: {
      // Only the low byte of the register counts, so shifts run from 0 to 255 and those of 32 and
      // more need care. A shift of 0 keeps both value and C.
      const uint32_t shift = r[in.m] & 0xFF;
      const uint32_t value = r[in.d];
      uint32_t result = value;
      if (shift != 0) {
        // At exactly 32 the last bit out is bit 0, while the result is 0; beyond 32 C is clear.
        // The comparison must come first, as 32 - shift would wrap.
        c_ = shift <= 32 && ((value >> (32 - shift)) & 1u) != 0;
        result = shift < 32 ? value << shift : 0;
      }
      r[in.d] = result;
      setNz(result);
      return Flow::kNext;
    }
    case kLsrReg: {
      const uint32_t shift = r[in.m] & 0xFF;
      const uint32_t value = r[in.d];
      uint32_t result = value;
      if (shift != 0) {
        c_ = shift <= 32 && ((value >> (shift - 1)) & 1u) != 0;
        result = shift < 32 ? value >> shift : 0;
      }
      r[in.d] = result;
      setNz(result);
      return Flow::kNext;
    }
    case kAsrReg: {
      const uint32_t shift = r[in.m] & 0xFF;
      const auto value = static_cast<int32_t>(r[in.d]);
      uint32_t result = r[in.d];
      if (shift != 0) {
        // From 32 on, the sign fills everything: 0x80000000 shifted by 40 gives 0xFFFFFFFF with C
        // set, the same as by 32.
        const uint32_t clamped = std::min<uint32_t>(shift, 32);
        c_ = ((value >> (clamped - 1)) & 1) != 0;
        result = static_cast<uint32_t>(value >> (clamped == 32 ? 31 : clamped));
      }
      r[in.d] = result;
      setNz(result);
      return Flow::kNext;
    }
    case kAdc:
      r[in.d] = addWithCarry(r[in.d], r[in.m], c_);
      return Flow::kNext;
    case kSbc:
      // x - y with borrow is x + ~y + C, so a clear C takes one more off.
      r[in.d] = addWithCarry(r[in.d], ~r[in.m], c_);
      return Flow::kNext;
    case kRor: {
      const uint32_t shift = r[in.m] & 0xFF;
      uint32_t result = r[in.d];
      if (shift != 0) {
        // A rotation by 32 becomes 0 and leaves the value alone, yet C still takes bit 31. Only a
        // low byte of 0 keeps C.
        result = std::rotr(result, static_cast<int>(shift & 31));
        c_ = (result >> 31) != 0;
      }
      r[in.d] = result;
      setNz(result);
      return Flow::kNext;
    }
    case kTst:
      setNz(r[in.d] & r[in.m]);
      return Flow::kNext;
    case kRsb:
      // Negates m: 1 gives 0xFFFFFFFF with C clear, and only 0 gives C set.
      r[in.d] = subtractFlags(0, r[in.m]);
      return Flow::kNext;
    case kCmp:
      subtractFlags(r[in.d], r[in.m]);
      return Flow::kNext;
    case kCmn:
      addFlags(r[in.d], r[in.m]);
      return Flow::kNext;
    case kOrr:
      r[in.d] |= r[in.m];
      setNz(r[in.d]);
      return Flow::kNext;
    case kMul:  // C and V are kept on ARMv6-M
      r[in.d] *= r[in.m];
      setNz(r[in.d]);
      return Flow::kNext;
    case kBic:
      r[in.d] &= ~r[in.m];
      setNz(r[in.d]);
      return Flow::kNext;
    case kMvn:
      r[in.d] = ~r[in.m];
      setNz(r[in.d]);
      return Flow::kNext;
    default:
      __builtin_unreachable();
  }
}

// A5.2.3 Special data instructions and branch and exchange.
Interpreter::Flow Interpreter::specialDataAndBranchExchange(const Instruction& in, uint32_t pc, uint8_t op) {
  uint32_t* const r = r_;
  // The PC reads as the instruction's address plus 4 (A5.1.2).
  const auto read = [&](uint32_t reg) { return reg == 15 ? pc + 4 : r[reg]; };
  switch (static_cast<Op>(op)) {
    case kAddHi: {
      const uint32_t result = read(in.d) + read(in.m);
      // The low two bits of the SP are always cleared, as setReg() does too, so r_[13] stays word
      // aligned.
      r[in.d] = in.d == 13 ? result & ~3u : result;
      return Flow::kNext;
    }
    case kAddPc:  // ALUWritePC: no interworking on ARMv6-M
      pc_ = (pc + 4 + read(in.m)) & ~1u;
      return Flow::kLeave;
    case kCmpHi:
      subtractFlags(read(in.d), read(in.m));
      return Flow::kNext;
    case kMovHi:
      r[in.d] = in.d == 13 ? read(in.m) & ~3u : read(in.m);
      return Flow::kNext;
    case kMovPc:
      // Bit 0 is dropped and thumb_ left alone, so an even target is fine here, whereas BX would
      // clear thumb_ with it.
      pc_ = read(in.m) & ~1u;
      return Flow::kLeave;
    case kBx:
      return branchWithInterworking(pc, read(in.m));
    case kBlx: {
      // Read before LR is written, since the target may be in LR itself.
      const uint32_t target = read(in.m);
      // The return address has bit 0 set so that a later BX to it stays in Thumb state: a BLX at
      // 0x100 leaves 0x103.
      r[14] = (pc + 2) | 1u;
      thumb_ = (target & 1u) != 0;
      pc_ = target & ~1u;
      return Flow::kLeave;
    }
    default:
      __builtin_unreachable();
  }
}

// A5.2.4 Load/store single data item, with the rows of the 16-bit table (A5.2)
// that load from the literal pool and load or store multiple registers.
Interpreter::Flow Interpreter::loadStore(const Instruction& in, uint32_t pc, uint8_t op) {
  uint32_t* const r = r_;
  switch (static_cast<Op>(op)) {
    case kLdrLiteral: {
      uint32_t value = 0;
      // The base is rounded down to a word: at 0x102, pc + 4 is 0x106 and counts as 0x104, so an
      // offset of 8 reads 0x10C. The value goes through a local, so a failed load leaves the
      // register unchanged.
      if (!load<4>(pc, ((pc + 4) & ~3u) + in.imm, value)) return Flow::kLeave;
      r[in.d] = value;
      return Flow::kNext;
    }
    case kStrReg:
      return store<4>(pc, r[in.n] + r[in.m], r[in.d]) ? Flow::kNext : Flow::kLeave;
    case kStrhReg:
      return store<2>(pc, r[in.n] + r[in.m], r[in.d]) ? Flow::kNext : Flow::kLeave;
    case kStrbReg:
      return store<1>(pc, r[in.n] + r[in.m], r[in.d]) ? Flow::kNext : Flow::kLeave;
    case kLdrsbReg: {
      uint32_t value = 0;
      if (!load<1>(pc, r[in.n] + r[in.m], value)) return Flow::kLeave;
      // load() fills the upper bits with zeros, so the sign is spread here: 0x80 becomes
      // 0xFFFFFF80.
      r[in.d] = signExtend(value, 8);
      return Flow::kNext;
    }
    case kLdrReg: {
      uint32_t value = 0;
      if (!load<4>(pc, r[in.n] + r[in.m], value)) return Flow::kLeave;
      r[in.d] = value;
      return Flow::kNext;
    }
    case kLdrhReg: {
      uint32_t value = 0;
      if (!load<2>(pc, r[in.n] + r[in.m], value)) return Flow::kLeave;
      r[in.d] = value;
      return Flow::kNext;
    }
    case kLdrbReg: {
      uint32_t value = 0;
      if (!load<1>(pc, r[in.n] + r[in.m], value)) return Flow::kLeave;
      r[in.d] = value;
      return Flow::kNext;
    }
    case kLdrshReg: {
      uint32_t value = 0;
      if (!load<2>(pc, r[in.n] + r[in.m], value)) return Flow::kLeave;
      r[in.d] = signExtend(value, 16);
      return Flow::kNext;
    }
    case kStrImm:
    case kStrSp:
      return store<4>(pc, r[in.n] + in.imm, r[in.d]) ? Flow::kNext : Flow::kLeave;
    case kStrbImm:
      return store<1>(pc, r[in.n] + in.imm, r[in.d]) ? Flow::kNext : Flow::kLeave;
    case kStrhImm:
      return store<2>(pc, r[in.n] + in.imm, r[in.d]) ? Flow::kNext : Flow::kLeave;
    case kLdrImm:
    case kLdrSp: {
      uint32_t value = 0;
      if (!load<4>(pc, r[in.n] + in.imm, value)) return Flow::kLeave;
      r[in.d] = value;
      return Flow::kNext;
    }
    case kLdrbImm: {
      uint32_t value = 0;
      if (!load<1>(pc, r[in.n] + in.imm, value)) return Flow::kLeave;
      r[in.d] = value;
      return Flow::kNext;
    }
    case kLdrhImm: {
      uint32_t value = 0;
      if (!load<2>(pc, r[in.n] + in.imm, value)) return Flow::kLeave;
      r[in.d] = value;
      return Flow::kNext;
    }
    case kStm: {
      const int count = registerCount(in.imm);
      const uint32_t address = r[in.n];
      if (!checkWords(pc, address, count, true)) return Flow::kLeave;
      uint32_t at = address;
      // Takes the lowest set bit, then clears it, so the lowest register goes to the lowest
      // address: list 0x0B stores r0, r1 and r3 at +0, +4 and +8.
      for (uint32_t list = in.imm; list != 0; list &= list - 1) {
        storeWordChecked(pc, at, r[std::countr_zero(list)]);
        at += 4;
      }
      // Written back only after the loop, so a base register that is in the list is stored with
      // its old value.
      r[in.n] = at;
      return Flow::kNext;
    }
    case kLdm: {
      const int count = registerCount(in.imm);
      const uint32_t address = r[in.n];
      if (!checkWords(pc, address, count, false)) return Flow::kLeave;
      // An 8-bit list holds at most eight registers. The values wait here until the last word is
      // read, so a client called for an I/O word sees the registers as they were before the
      // instruction.
      uint32_t values[8];
      for (int i = 0; i < count; ++i) {
        values[i] = loadWordChecked(pc, address + 4 * static_cast<uint32_t>(i));
      }
      if ((in.imm & (1u << in.n)) == 0) {
        r[in.n] = address + 4 * static_cast<uint32_t>(count);  // no write-back over a loaded base
      }
      int i = 0;
      for (uint32_t list = in.imm; list != 0; list &= list - 1) {
        r[std::countr_zero(list)] = values[i++];
      }
      return Flow::kNext;
    }
    default:
      __builtin_unreachable();
  }
}

// The rows of the 16-bit table (A5.2) that generate a PC- or SP-relative address.
Interpreter::Flow Interpreter::relativeAddress(const Instruction& in, uint32_t pc, uint8_t op) {
  uint32_t* const r = r_;
  switch (static_cast<Op>(op)) {
    case kAdr:
      r[in.d] = ((pc + 4) & ~3u) + in.imm;
      return Flow::kNext;
    case kAddRdSp:
      r[in.d] = r[13] + in.imm;
      return Flow::kNext;
    default:
      __builtin_unreachable();
  }
}

// A5.2.5 Miscellaneous 16-bit instructions, with its hints.
Interpreter::Flow Interpreter::miscellaneous(const Instruction& in, uint32_t pc, uint8_t op) {
  uint32_t* const r = r_;
  switch (static_cast<Op>(op)) {
    case kAddSp:
      r[13] += in.imm;
      return Flow::kNext;
    case kSubSp:
      r[13] -= in.imm;
      return Flow::kNext;
    case kSxth:
      r[in.d] = signExtend(r[in.m] & 0xFFFF, 16);
      return Flow::kNext;
    case kSxtb:
      r[in.d] = signExtend(r[in.m] & 0xFF, 8);
      return Flow::kNext;
    case kUxth:
      r[in.d] = r[in.m] & 0xFFFF;
      return Flow::kNext;
    case kUxtb:
      r[in.d] = r[in.m] & 0xFF;
      return Flow::kNext;
    case kRev:
      r[in.d] = __builtin_bswap32(r[in.m]);
      return Flow::kNext;
    case kRev16: {
      const uint32_t value = r[in.m];
      // Swaps the bytes within each halfword: 0x11223344 becomes 0x22114433.
      r[in.d] = ((value & 0xFF00FF00u) >> 8) | ((value & 0x00FF00FFu) << 8);
      return Flow::kNext;
    }
    case kRevsh: {
      const uint32_t value = r[in.m];
      // Swaps the low two bytes and then extends the sign: 0x1280 becomes 0x8012 and then
      // 0xFFFF8012.
      r[in.d] = signExtend(((value & 0xFF) << 8) | ((value >> 8) & 0xFF), 16);
      return Flow::kNext;
    }
    case kPush: {
      const int count = registerCount(in.imm);
      // The stack grows down, but the words are written upwards from the new SP. With SP
      // 0x20001000 and list 0x4010, r4 goes to 0x20000FF8 and LR to 0x20000FFC. The SP changes
      // last, so a faulting push leaves it alone.
      const uint32_t address = r[13] - 4 * static_cast<uint32_t>(count);
      if (!checkWords(pc, address, count, true)) return Flow::kLeave;
      uint32_t at = address;
      for (uint32_t list = in.imm; list != 0; list &= list - 1) {
        storeWordChecked(pc, at, r[std::countr_zero(list)]);
        at += 4;
      }
      r[13] = address;
      return Flow::kNext;
    }
    case kPop:
    case kPopPc: {
      const int count = registerCount(in.imm);
      const uint32_t address = r[13];
      if (!checkWords(pc, address, count, false)) return Flow::kLeave;
      uint32_t values[16];
      for (int i = 0; i < count; ++i) {
        values[i] = loadWordChecked(pc, address + 4 * static_cast<uint32_t>(i));
      }
      int i = 0;
      // The mask leaves out the PC's bit. After the loop, i is the index of the word loaded for
      // the PC, if there is one.
      for (uint32_t list = in.imm & 0xFF; list != 0; list &= list - 1) {
        r[std::countr_zero(list)] = values[i++];
      }
      // The SP must be past the popped words before the branch, which may hand over to the client
      // to unstack an exception frame.
      r[13] = address + 4 * static_cast<uint32_t>(count);
      if (in.op == kPopPc) {
        return branchWithInterworking(pc, values[i]);
      }
      return Flow::kNext;
    }
    case kCps:
      // Without privilege the instruction does nothing, and raises no fault.
      if (privileged()) {
        primask_ = in.imm;
      }
      return Flow::kNext;
    case kBkpt:
      // The PC stays on the breakpoint, so the client has to stop the run or move the PC; see
      // faultLeftUnhandled().
      return fault(CoreFault::kBreakpoint, pc, pc);
    case kNop:
    case kYield:
      return Flow::kNext;
    case kSev:
      event_register_ = true;
      client_.onSendEvent(pc);
      return Flow::kNext;
    case kWfe:
      // An event already recorded is used up and the core does not sleep, so a SEV before the WFE
      // is not lost.
      if (event_register_) {
        event_register_ = false;
        return Flow::kNext;
      }
      // Moved past the instruction before the client is called, so that execution resumes behind
      // it after the sleep. The argument tells WFE (true) from WFI (false).
      pc_ = pc + 2;
      client_.onSleep(true);
      return Flow::kLeave;
    case kWfi:
      pc_ = pc + 2;
      client_.onSleep(false);
      return Flow::kLeave;
    default:
      __builtin_unreachable();
  }
}

// A5.2.6 Conditional branch, and Supervisor Call.
Interpreter::Flow Interpreter::conditionalBranchAndSupervisorCall(const Instruction& in, uint32_t pc, uint8_t op) {
  switch (static_cast<Op>(op)) {
    case kBCond:
      // Sets pc_ whether the branch is taken or not, since the block ends here in both cases. A
      // backward offset works by wrapping: 0xFFFFFFFC is -4 and branches to the instruction
      // itself.
      pc_ = conditionHolds(in.d, n_, z_, c_, v_) ? pc + 4 + in.imm : pc + 2;
      return Flow::kLeave;
    case kSvc:
      // The address after the SVC is in place before the call, as that is where the handler
      // returns to.
      pc_ = pc + 2;
      client_.onSupervisorCall();
      return Flow::kLeave;
    case kUdf:
      return fault(CoreFault::kUndefinedInstruction, pc, pc);
    default:
      __builtin_unreachable();
  }
}

// The unconditional branch of the 16-bit table (A5.2), and the 32-bit
// instructions: A5.3.1 Branch and miscellaneous control.
Interpreter::Flow Interpreter::unconditionalBranchAndWide(const Instruction& in, uint32_t pc, uint8_t op) {
  uint32_t* const r = r_;
  switch (static_cast<Op>(op)) {
    case kB:
      pc_ = pc + 4 + in.imm;
      return Flow::kLeave;
    case kBl:
      // BL is four bytes long, so one at 0x100 leaves 0x105 in LR, bit 0 set for the return. The
      // state does not change, so thumb_ is not touched.
      r[14] = (pc + 4) | 1u;
      pc_ = pc + 4 + in.imm;
      return Flow::kLeave;
    case kMsr:
      writeSpecial(in.imm, r[in.n]);
      return Flow::kNext32;
    case kMrs:
      r[in.d] = readSpecial(in.imm);
      return Flow::kNext32;
    // Each access is complete before the next instruction starts, so a barrier has nothing to wait
    // for. kIsb differs only in that it ends the block.
    case kBarrier:
    case kIsb:
      return Flow::kNext32;
    case kUdf32:
      return fault(CoreFault::kUndefinedInstruction, pc, pc);
    default:
      __builtin_unreachable();
  }
}

// One part per Thumb decode table, given the operation as a constant.
Interpreter::Flow Interpreter::execute(const Instruction& in, uint32_t pc) {
  switch (static_cast<Op>(in.op)) {
// Redefined before each list because the parts take different arguments: the first two need no pc.
#define HALYARD_CASE(op) \
  case op:               \
    return shiftAddSubtractMoveCompare(in, op);
    HALYARD_SHIFT_ADD_SUBTRACT_MOVE_COMPARE_OPS(HALYARD_CASE)
#undef HALYARD_CASE
#define HALYARD_CASE(op) \
  case op:               \
    return dataProcessing(in, op);
    HALYARD_DATA_PROCESSING_OPS(HALYARD_CASE)
#undef HALYARD_CASE
#define HALYARD_CASE(op) \
  case op:               \
    return specialDataAndBranchExchange(in, pc, op);
    HALYARD_SPECIAL_DATA_AND_BRANCH_EXCHANGE_OPS(HALYARD_CASE)
#undef HALYARD_CASE
#define HALYARD_CASE(op) \
  case op:               \
    return loadStore(in, pc, op);
    HALYARD_LOAD_STORE_OPS(HALYARD_CASE)
#undef HALYARD_CASE
#define HALYARD_CASE(op) \
  case op:               \
    return relativeAddress(in, pc, op);
    HALYARD_RELATIVE_ADDRESS_OPS(HALYARD_CASE)
#undef HALYARD_CASE
#define HALYARD_CASE(op) \
  case op:               \
    return miscellaneous(in, pc, op);
    HALYARD_MISCELLANEOUS_OPS(HALYARD_CASE)
#undef HALYARD_CASE
#define HALYARD_CASE(op) \
  case op:               \
    return conditionalBranchAndSupervisorCall(in, pc, op);
    HALYARD_CONDITIONAL_BRANCH_AND_SUPERVISOR_CALL_OPS(HALYARD_CASE)
#undef HALYARD_CASE
#define HALYARD_CASE(op) \
  case op:               \
    return unconditionalBranchAndWide(in, pc, op);
    HALYARD_UNCONDITIONAL_BRANCH_AND_WIDE_OPS(HALYARD_CASE)
#undef HALYARD_CASE
    case kUndefined16:
    case kUndefined32:
      return fault(CoreFault::kUndefinedInstruction, pc, pc);
    case kFetchError:
      // The faulting address is that of the missing second halfword, while the PC stays at the
      // start of the instruction.
      return fault(CoreFault::kBusError, pc, pc + 2);
    case kWatched16:
    case kWatched32:
      return executeWatched(pc);
    case kUndecoded:  // not reached through a scanned block
      return executeUndecoded(pc);
    default:  // every entry holds an Op: no range check before the jump
      __builtin_unreachable();
  }
}

// Decodes from memory instead of the table, whose entry at a watched address holds only the
// marker.
Interpreter::Flow Interpreter::executeUndecoded(uint32_t pc) {
  Instruction instruction;
  uint32_t fault_address = 0;
  if (!fetch(pc, instruction, fault_address)) {
    return fault(CoreFault::kBusError, pc, fault_address);
  }
  return execute(instruction, pc);
}

// ---------------------------------------------------------------- running

bool Interpreter::checkFetch(uint32_t pc) {
  if (!thumb_) {
    fault(CoreFault::kInvalidState, pc, pc);
    return false;
  }
  return true;
}

// Checks that the client reacted to a fault by asking for a stop or by writing the PC. If it did
// neither, the same instruction would fault again without end, so run() gives up with an error.
bool Interpreter::faultLeftUnhandled(uint32_t pc) {
  faulted_ = false;
  if (stop_requested_ || pc_written_) {
    return false;
  }
  error_ = "the fault at " + hexWord(pc) + " was neither handled nor stopped at";
  return true;
}

// Returns true when stopped by request, and false, with the reason in error_, when a fault was
// left unhandled. Flags from an earlier run are cleared first, so a stop requested before the call
// has no effect.
bool Interpreter::run() {
  stop_requested_ = false;
  faulted_ = false;
  error_.clear();
  ledger_ = client_.ledger();
  while (!stop_requested_) {
    const uint32_t pc = pc_;
    // Nearly every block: flash, seen before.
    uint32_t size = 0;
    if (const Instruction* first = decodedBlockAt(pc, size)) {
      int32_t index = -1;
      // blockMayRun() is asked only if blockCounted() says no. If both refuse, nothing runs and
      // the loop starts over with whatever pc_ and stop_requested_ are by then.
      if (blockCounted(pc, size, index) || blockMayRun(pc, size)) {
        runDecodedBlock(first, pc, size);
        if (faulted_ && faultLeftUnhandled(pc_)) {
          return false;
        }
      }
      continue;
    }
    // The slower way: code not scanned yet, writable memory, a clear Thumb bit or an address
    // without code. For flash, blockSize() fills the tables, so the next visit can take the path
    // above.
    if (checkFetch(pc)) {
      size = blockSize(pc);
      if (size == 0) {
        fault(CoreFault::kBusError, pc, pc);
      } else if (blockMayRun(pc, size)) {
        runBlock(pc, size);
      }
    }
    if (faulted_ && faultLeftUnhandled(pc_)) {
      return false;
    }
  }
  return true;
}

// Runs one instruction outside any block, without asking blockMayRun() and without stopping at an
// execution watch, since it decodes from memory. It returns true even after a fault; the caller
// learns of that through the client's onFault().
bool Interpreter::step() {
  stop_requested_ = false;
  faulted_ = false;
  error_.clear();
  const uint32_t pc = pc_;
  if (!checkFetch(pc)) {
    return true;
  }
  Instruction instruction;
  uint32_t fault_address = 0;
  if (!fetch(pc, instruction, fault_address)) {
    fault(CoreFault::kBusError, pc, fault_address);
    return true;
  }
  if (execute(instruction, pc) != Flow::kLeave) {
    pc_ = pc + kOpInfo[instruction.op].size;
  }
  faulted_ = false;
  return true;
}

// Needs instruction to be the decoded entry for pc, and size that block's length. The attribute
// inlines execute() and its parts into this loop where possible, which saves calls for each
// instruction.
[[gnu::flatten]] void Interpreter::runDecodedBlock(const Instruction* instruction, uint32_t pc, uint32_t size) {
  const Instruction* first = instruction;
  int32_t index = -1;  // of the block in the ledger, once counted there
  for (;;) {
    // A member and not a local, so that noteWatchedAccess() can cut the block short from inside an
    // instruction.
    block_end_ = pc + size;
    for (;;) {
      const Flow flow = execute(*instruction, pc);
      if (flow == Flow::kLeave) {
        break;
      }
      // A Flow other than kLeave is the instruction's length in halfwords, which is also its
      // number of table entries: after an MSR the table moves on by 2 and pc by 4.
      const auto halfwords = static_cast<uint32_t>(flow);
      instruction += halfwords;
      pc += 2 * halfwords;
      if (pc >= block_end_) {
        // Within the block only the local pc moves. Here it is written back; an instruction that
        // returned kLeave has set pc_ itself.
        pc_ = pc;
        break;
      }
    }
    // The next block, if it is the usual kind (decoded flash, nothing to
    // handle first), runs from here: run() would do just the same, at the
    // cost of a return and a call per block.
    if (faulted_ || stop_requested_) {
      return;
    }
    // A loop of this block alone goes round without looking it up again.
    if (pc_ == block_end_ - size && thumb_) {
      // index is kept, because the next count is for the same block.
      pc = pc_;
      instruction = first;
    } else {
      pc = pc_;
      instruction = decodedBlockAt(pc, size);
      if (instruction == nullptr) {
        // run() tries its slower path for this address.
        return;
      }
      first = instruction;
      index = -1;
    }
    if (!(blockCounted(pc, size, index) || blockMayRun(pc, size))) {
      return;
    }
  }
}

// In read-only memory this needs blockSize() to have been called for pc first, as that fills the
// table used here.
void Interpreter::runBlock(uint32_t pc, uint32_t size) {
  const Mapping& mapping = mappingAt(pc);
  if (mapping.kind == Kind::kRom) {
    runDecodedBlock(mapping.decoded.data() + ((pc - mapping.base) >> 1), pc, size);
    return;
  }
  block_end_ = pc + size;
  // Writable memory: decoded as it runs, since it may change.
  for (;;) {
    Instruction instruction;
    uint32_t fault_address = 0;
    if (!fetch(pc, instruction, fault_address)) {
      fault(CoreFault::kBusError, pc, fault_address);
      return;
    }
    // There is no table to hold a marker for writable memory, so the watch is looked up before
    // each instruction.
    if (!watched_.empty() && watched_.contains(pc) && !watchedMayRun(pc)) {
      return;
    }
    if (execute(instruction, pc) == Flow::kLeave) {
      return;
    }
    pc += kOpInfo[instruction.op].size;
    if (pc >= block_end_) {
      pc_ = pc;
      return;
    }
  }
}

Interpreter::Flow Interpreter::executeWatched(uint32_t pc) {
  return watchedMayRun(pc) ? executeUndecoded(pc) : Flow::kLeave;
}

// pc_written_ is cleared before the client is called, so that afterwards it shows whether the
// handler itself set the PC. Returning kLeave lets an instruction report a fault and leave the
// block in one statement.
Interpreter::Flow Interpreter::fault(CoreFault fault, uint32_t pc, uint32_t address) {
  pc_ = pc;
  pc_written_ = false;
  faulted_ = true;
  client_.onFault(fault, pc, address);
  return Flow::kLeave;
}

// ---------------------------------------------------------------- special registers (B5.2.2, B5.2.3)

uint32_t Interpreter::apsr() const {
  return (n_ ? 1u << 31 : 0u) | (z_ ? 1u << 30 : 0u) | (c_ ? 1u << 29 : 0u) | (v_ ? 1u << 28 : 0u);
}

void Interpreter::setApsr(uint32_t value) {
  n_ = (value >> 31) & 1u;
  z_ = (value >> 30) & 1u;
  c_ = (value >> 29) & 1u;
  v_ = (value >> 28) & 1u;
}

// With Z and C set, Thumb state and exception 3 active, this gives 0x61000003.
uint32_t Interpreter::xpsr() const { return apsr() | (thumb_ ? kThumbBit : 0u) | ipsr_; }

uint32_t Interpreter::readSpecial(uint32_t sysm) const {
  if (sysm < 8) {  // the xPSR views; EPSR reads as zero
    // Bit 2 of the number leaves out the flags and bit 0 adds the exception number: 0 gives the
    // flags alone, 5 the exception number alone, and 3 both.
    return ((sysm & 4u) == 0 ? apsr() : 0u) | ((sysm & 1u) != 0 ? ipsr_ : 0u);
  }
  switch (sysm) {
    case 8:
      return privileged() ? reg(CoreRegister::kMsp) : 0;
    case 9:
      return privileged() ? reg(CoreRegister::kPsp) : 0;
    case 16:
      return primask_;
    case 20:
      return control_;
    default:
      return 0;
  }
}

// The flags may be written without privilege. Writes to the exception number, and unprivileged
// writes to the other registers, are dropped without a fault.
void Interpreter::writeSpecial(uint32_t sysm, uint32_t value) {
  if (sysm < 8) {
    if ((sysm & 4u) == 0) {
      setApsr(value);
    }
    return;
  }
  if (!privileged()) {
    return;
  }
  switch (sysm) {
    case 8:
      setReg(CoreRegister::kMsp, value);
      return;
    case 9:
      setReg(CoreRegister::kPsp, value);
      return;
    case 16:
      primask_ = value & 1u;
      return;
    case 20: {
      // SPSEL is written in thread mode only; handler mode always runs on MSP.
      const uint32_t spsel = ipsr_ == 0 ? value & 2u : control_ & 2u;
      // In thread mode the value 2 switches r13 to the process stack at once; in handler mode only
      // bit 0 takes effect.
      setModeState(ipsr_, spsel | (value & 1u));
      return;
    }
    default:
      return;
  }
}

// r_[13] holds the stack pointer in use and other_sp_ the idle one. Any change of ipsr_ or
// control_ has to come through here, because it may change which stack is in use and the two must
// then be swapped.
void Interpreter::setModeState(uint32_t ipsr, uint32_t control) {
  const bool was_process = usesProcessStack();
  ipsr_ = ipsr;
  control_ = control;
  if (usesProcessStack() != was_process) {
    std::swap(r_[13], other_sp_);
  }
}

// ---------------------------------------------------------------- register API

uint32_t Interpreter::reg(CoreRegister reg) const {
  const auto index = static_cast<int>(reg);
  // Covers r0 to r12, SP and LR, which r_ holds under the same numbers.
  if (index <= static_cast<int>(CoreRegister::kLr)) {
    return r_[index];
  }
  switch (reg) {
    case CoreRegister::kPc:
      return pc_;
    case CoreRegister::kXpsr:
      return xpsr();
    case CoreRegister::kMsp:
      return usesProcessStack() ? other_sp_ : r_[13];
    case CoreRegister::kPsp:
      return usesProcessStack() ? r_[13] : other_sp_;
    case CoreRegister::kPrimask:
      return primask_;
    case CoreRegister::kControl:
      return control_;
    default:
      return 0;
  }
}

void Interpreter::setReg(CoreRegister reg, uint32_t value) {
  const auto index = static_cast<int>(reg);
  if (index < static_cast<int>(CoreRegister::kSp)) {
    r_[index] = value;
    return;
  }
  switch (reg) {
    case CoreRegister::kSp:
      r_[13] = value & ~3u;
      return;
    case CoreRegister::kLr:
      r_[14] = value;
      return;
    case CoreRegister::kPc:
      pc_ = value & ~1u;
      // This is how faultLeftUnhandled() knows that a fault handler has moved execution elsewhere.
      pc_written_ = true;
      return;
    case CoreRegister::kXpsr:
      setApsr(value);
      thumb_ = (value & kThumbBit) != 0;
      // A new exception number may swap the stack pointers, so kSp written before the xPSR and kSp
      // written after it can mean different stacks.
      setModeState(value & 0x3F, control_);
      return;
    case CoreRegister::kMsp:
      (usesProcessStack() ? other_sp_ : r_[13]) = value & ~3u;
      return;
    case CoreRegister::kPsp:
      (usesProcessStack() ? r_[13] : other_sp_) = value & ~3u;
      return;
    case CoreRegister::kPrimask:
      primask_ = value & 1u;
      return;
    case CoreRegister::kControl:
      // Takes both bits in handler mode too, unlike writeSpecial().
      setModeState(ipsr_, value & 3u);
      return;
    default:
      return;
  }
}

// Stops at the end of the shorter span. r0 to LR are read straight from r_, past the switch in
// reg().
void Interpreter::readRegs(std::span<const CoreRegister> regs, std::span<uint32_t> values) const {
  const size_t count = std::min(regs.size(), values.size());
  for (size_t i = 0; i < count; ++i) {
    const auto index = static_cast<unsigned>(regs[i]);
    values[i] = index <= static_cast<unsigned>(CoreRegister::kLr) ? r_[index] : reg(regs[i]);
  }
}

// Writes in the order given, which matters when kSp comes along with kXpsr or kControl: listed
// after them, it sets the stack the new mode uses. kSp goes through setReg() to be aligned.
void Interpreter::writeRegs(std::span<const CoreRegister> regs, std::span<const uint32_t> values) {
  const size_t count = std::min(regs.size(), values.size());
  for (size_t i = 0; i < count; ++i) {
    const auto index = static_cast<unsigned>(regs[i]);
    if (index < static_cast<unsigned>(CoreRegister::kSp) || index == static_cast<unsigned>(CoreRegister::kLr)) {
      r_[index] = values[i];
    } else {
      setReg(regs[i], values[i]);
    }
  }
}

}  // namespace emulator
