#include "emulator/trace/vcd_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace emulator {

namespace {

constexpr int64_t kPsPerNs = 1000;

int64_t nanoseconds(models::Picoseconds at) { return std::max<int64_t>(at.count(), 0) / kPsPerNs; }

// Identifier codes of printable ASCII, '!' to '~', shortest first.
std::string identifierCode(std::size_t index) {
  std::string code;
  do {
    code += static_cast<char>('!' + index % 94);
    index /= 94;
  } while (index > 0);
  return code;
}

// A 1-bit wire is 0, 1 or floating; anything else is its lowest bit.
uint32_t valueOf(uint32_t value, int width, uint32_t mask) {
  if (width == 1) return value == VcdWriter::kFloating ? value : value & 1;
  return value & mask;
}

// "000" to "999".
struct ThreeDigits {
  char digits[1000][3];
  constexpr ThreeDigits() : digits{} {
    for (int n = 0; n < 1000; ++n) {
      digits[n][0] = static_cast<char>('0' + n / 100);
      digits[n][1] = static_cast<char>('0' + n / 10 % 10);
      digits[n][2] = static_cast<char>('0' + n % 10);
    }
  }
  const char* operator[](uint64_t n) const { return digits[n]; }
};
constexpr ThreeDigits kThreeDigits;

}  // namespace

VcdWriter::VcdWriter(std::ostream& out, VcdWindow window)
    : out_(out), from_ns_(nanoseconds(window.from)), open_from_ns_(0), buffer_(kBufferBytes + kShortText) {
  if (window.to) to_ns_ = nanoseconds(*window.to);
  if (to_ns_ && *to_ns_ < from_ns_) throw std::invalid_argument("the trace window ends before it starts");
}

VcdWriter::WireId VcdWriter::addWire(const std::string& scope, const std::string& name, uint32_t initial,
                                     int width) {
  if (header_written_) throw std::logic_error("wire " + name + " declared after the first change was written");
  if (width < 1 || width > 32) throw std::invalid_argument("wire " + name + ": width must be 1..32");
  for (const Wire& wire : wires_) {
    if (wire.name == name) throw std::invalid_argument("wire " + name + " declared twice");
  }
  const uint32_t mask = width == 1 ? 3u : width == 32 ? ~0u : (1u << width) - 1;
  Wire wire{scope, name, identifierCode(wires_.size()), width, mask, valueOf(initial, width, mask), 0, false, {}};
  if (width == 1) {
    const char levels[] = {'0', '1', 'z'};
    for (std::size_t i = 0; i < wire.lines.size(); ++i) {
      const std::string line = levels[i] + wire.code + '\n';
      if (line.size() > kShortText) throw std::invalid_argument("too many wires");
      std::copy(line.begin(), line.end(), wire.lines[i].text.begin());
      wire.lines[i].size = line.size();
    }
  }
  wires_.push_back(std::move(wire));
  return wires_.size() - 1;
}

void VcdWriter::change(WireId wire, uint32_t value, models::Picoseconds at) {
  int64_t ns = nanoseconds(at);
  if (ns < open_from_ns_) {
    ++late_changes_;
    ns = open_from_ns_;
  }
  // Drivers report nearly in time order (a bus frame is drawn as a whole
  // when it ends): kept sorted as they come, a change lands at the end but
  // for the few that overlap another driver's frame.
  const Change entry{ns, static_cast<uint32_t>(wire), value};
  if (held_.empty() || ns >= held_.back().ns) {
    held_.push_back(entry);
  } else {
    // After the changes of the same time that came before it.
    const auto at_or_after = std::upper_bound(held_.begin(), held_.end(), ns,
                                              [](int64_t time, const Change& held) { return time < held.ns; });
    held_.insert(at_or_after, entry);
  }
  latest_ns_ = std::max(latest_ns_, ns);
  if (held_.size() >= flush_at_size_) {
    flushBefore(latest_ns_ - kReorderWindow.count() / kPsPerNs);
    // A busy window keeps many changes held: look again only after another
    // batch, or every change would walk them all.
    flush_at_size_ = held_.size() + kFlushBatch;
  }
}

void VcdWriter::finish(models::Picoseconds end) {
  flushBefore(std::numeric_limits<int64_t>::max());
  writeStart();
  int64_t end_ns = std::max(nanoseconds(end), from_ns_);
  if (to_ns_) end_ns = std::min(end_ns, *to_ns_);
  if (end_ns > last_stamp_ns_) writeStamp(end_ns);
  drain();
  out_.flush();
}

void VcdWriter::putLong(const char* text, std::size_t size) {
  if (size > kBufferBytes - used_) {
    drain();
    if (size > kBufferBytes) {
      out_.write(text, static_cast<std::streamsize>(size));
      return;
    }
  }
  std::memcpy(buffer_.data() + used_, text, size);
  used_ += size;
}

void VcdWriter::drain() {
  out_.write(buffer_.data(), static_cast<std::streamsize>(used_));
  used_ = 0;
}

void VcdWriter::writeHeader() {
  if (header_written_) return;
  header_written_ = true;
  std::string text = "$version halyard-emu $end\n$timescale 1 ns $end\n";
  std::vector<std::string> scopes;
  for (const Wire& wire : wires_) {
    if (std::find(scopes.begin(), scopes.end(), wire.scope) == scopes.end()) scopes.push_back(wire.scope);
  }
  for (const std::string& scope : scopes) {
    text += "$scope module " + scope + " $end\n";
    for (const Wire& wire : wires_) {
      if (wire.scope != scope) continue;
      text += "$var wire " + std::to_string(wire.width) + " " + wire.code + " " + wire.name + " $end\n";
    }
    text += "$upscope $end\n";
  }
  text += "$enddefinitions $end\n";
  put(text);
}

void VcdWriter::writeStart() {
  writeHeader();
  if (started_) return;
  started_ = true;
  last_stamp_ns_ = from_ns_;
  writeStamp(from_ns_);
  put("$dumpvars\n");
  for (const Wire& wire : wires_) writeValue(wire, wire.value);
  put("$end\n");
}

void VcdWriter::writeStamp(int64_t ns) {
  // Stamps rise, mostly by a few hundred nanoseconds: the last one's digits
  // plus the difference, digit by digit, cost less than writing them anew.
  const bool rises = ns >= stamp_ns_;
  uint64_t step = rises ? static_cast<uint64_t>(ns - stamp_ns_) : 0;
  std::size_t at = stamp_size_ - 2;  // its last digit, before the newline
  unsigned carry = 0;
  if (step < 1000 && at >= 3) {
    // The usual step: the last three digits as a number, plus the step,
    // written back by table; what passes 999 carries on below.
    const uint64_t tail = static_cast<uint64_t>(stamp_[at - 2] - '0') * 100 +
                          static_cast<uint64_t>(stamp_[at - 1] - '0') * 10 + static_cast<uint64_t>(stamp_[at] - '0') +
                          step;
    std::memcpy(&stamp_[at - 2], kThreeDigits[tail % 1000], 3);
    carry = tail >= 1000 ? 1 : 0;
    at -= 3;
    step = 0;
  }
  while ((step > 0 || carry > 0) && at > 0) {
    unsigned digit = static_cast<unsigned>(stamp_[at] - '0') + static_cast<unsigned>(step % 10) + carry;
    step /= 10;
    carry = digit >= 10 ? 1 : 0;
    stamp_[at--] = static_cast<char>('0' + digit - 10 * carry);
  }
  if (step > 0 || carry > 0 || !rises) {
    // One digit more (or a first stamp, or one that goes back): anew.
    const std::string digits = std::to_string(ns);
    stamp_[0] = '#';
    std::copy(digits.begin(), digits.end(), stamp_.begin() + 1);
    stamp_size_ = digits.size() + 2;
    stamp_[stamp_size_ - 1] = '\n';
  }
  stamp_ns_ = ns;
  putShort(stamp_.data(), stamp_size_);
}

void VcdWriter::writeVector(const Wire& wire, uint32_t value) {
  std::string text = "b";
  int top = wire.width - 1;
  while (top > 0 && ((value >> top) & 1) == 0) --top;
  for (int bit = top; bit >= 0; --bit) text += ((value >> bit) & 1) != 0 ? '1' : '0';
  text += ' ';
  text += wire.code;
  text += '\n';
  put(text);
}

void VcdWriter::flushBefore(int64_t limit_ns) {
  if (limit_ns <= open_from_ns_) return;
  const auto ready_end = std::lower_bound(held_.begin(), held_.end(), limit_ns,
                                          [](const Change& held, int64_t time) { return held.ns < time; });
  auto change = held_.begin();
  while (change != ready_end) {
    const int64_t ns = change->ns;
    const auto next = change + 1;
    if ((next == ready_end || next->ns != ns) && ns > from_ns_ && !(to_ns_ && ns > *to_ns_) && started_) {
      // One change at this time, inside the window: most of a dump.
      Wire& wire = wires_[change->wire];
      const uint32_t value = valueOf(change->value, wire.width, wire.mask);
      if (value != wire.value) {
        wire.value = value;
        writeStamp(ns);
        last_stamp_ns_ = ns;
        writeValue(wire, value);
      }
      change = next;
      continue;
    }
    // Several changes of one wire within a nanosecond: the last one counts.
    for (; change != ready_end && change->ns == ns; ++change) {
      Wire& wire = wires_[change->wire];
      wire.staged = valueOf(change->value, wire.width, wire.mask);
      if (!wire.touched) {
        wire.touched = true;
        touched_.push_back(change->wire);
      }
    }
    const bool before_window = ns <= from_ns_;
    const bool after_window = to_ns_ && ns > *to_ns_;
    if (!before_window && !after_window && !started_) writeStart();
    bool stamped = false;
    for (WireId id : touched_) {
      Wire& wire = wires_[id];
      wire.touched = false;
      if (after_window || wire.staged == wire.value) continue;
      wire.value = wire.staged;
      if (before_window) continue;
      if (!stamped) {
        writeStamp(ns);
        last_stamp_ns_ = ns;
        stamped = true;
      }
      writeValue(wire, wire.value);
    }
    touched_.clear();
  }
  held_.erase(held_.begin(), ready_end);
  open_from_ns_ = std::max(open_from_ns_, limit_ns);
}

}  // namespace emulator
