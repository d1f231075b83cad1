#include "emulator/trace/vcd_writer.h"

#include <algorithm>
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

}  // namespace

VcdWriter::VcdWriter(std::ostream& out, VcdWindow window)
    : out_(out), from_ns_(nanoseconds(window.from)), open_from_ns_(0) {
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
  const uint32_t mask = width == 32 ? ~0u : (1u << width) - 1;
  wires_.push_back({scope, name, identifierCode(wires_.size()), width, initial & mask});
  return wires_.size() - 1;
}

void VcdWriter::change(WireId wire, uint32_t value, models::Picoseconds at) {
  int64_t ns = nanoseconds(at);
  if (ns < open_from_ns_) {
    ++late_changes_;
    ns = open_from_ns_;
  }
  held_.push_back({ns, next_order_++, wire, value});
  latest_ns_ = std::max(latest_ns_, ns);
  if (held_.size() >= flush_at_size_) {
    flushBefore(latest_ns_ - kReorderWindow.count() / kPsPerNs);
    // A busy window keeps many changes held: sort again only after another
    // batch, or every change would sort them all.
    flush_at_size_ = held_.size() + kFlushBatch;
  }
}

void VcdWriter::finish(models::Picoseconds end) {
  flushBefore(std::numeric_limits<int64_t>::max());
  writeStart();
  int64_t end_ns = std::max(nanoseconds(end), from_ns_);
  if (to_ns_) end_ns = std::min(end_ns, *to_ns_);
  if (end_ns > last_stamp_ns_) text_ += "#" + std::to_string(end_ns) + "\n";
  out_ << text_;
  text_.clear();
  out_.flush();
}

void VcdWriter::writeHeader() {
  if (header_written_) return;
  header_written_ = true;
  text_ += "$version halyard-emu $end\n$timescale 1 ns $end\n";
  std::vector<std::string> scopes;
  for (const Wire& wire : wires_) {
    if (std::find(scopes.begin(), scopes.end(), wire.scope) == scopes.end()) scopes.push_back(wire.scope);
  }
  for (const std::string& scope : scopes) {
    text_ += "$scope module " + scope + " $end\n";
    for (const Wire& wire : wires_) {
      if (wire.scope != scope) continue;
      text_ += "$var wire " + std::to_string(wire.width) + " " + wire.code + " " + wire.name + " $end\n";
    }
    text_ += "$upscope $end\n";
  }
  text_ += "$enddefinitions $end\n";
}

void VcdWriter::writeStart() {
  writeHeader();
  if (started_) return;
  started_ = true;
  last_stamp_ns_ = from_ns_;
  text_ += "#" + std::to_string(from_ns_) + "\n$dumpvars\n";
  for (const Wire& wire : wires_) writeValue(wire, wire.value);
  text_ += "$end\n";
}

void VcdWriter::writeValue(const Wire& wire, uint32_t value) {
  if (wire.width == 1) {
    text_ += (value & 1) != 0 ? '1' : '0';
  } else {
    text_ += 'b';
    int top = wire.width - 1;
    while (top > 0 && ((value >> top) & 1) == 0) --top;
    for (int bit = top; bit >= 0; --bit) text_ += ((value >> bit) & 1) != 0 ? '1' : '0';
    text_ += ' ';
  }
  text_ += wire.code;
  text_ += '\n';
}

void VcdWriter::flushBefore(int64_t limit_ns) {
  if (limit_ns <= open_from_ns_) return;
  // What stayed held from the last time is sorted already: sort the rest and merge.
  const auto earlier = [](const Change& a, const Change& b) { return a.ns != b.ns ? a.ns < b.ns : a.order < b.order; };
  const auto sorted_end = held_.begin() + static_cast<std::ptrdiff_t>(std::min(sorted_count_, held_.size()));
  std::sort(sorted_end, held_.end(), earlier);
  std::inplace_merge(held_.begin(), sorted_end, held_.end(), earlier);
  const auto ready_end =
      std::find_if(held_.begin(), held_.end(), [limit_ns](const Change& change) { return change.ns >= limit_ns; });
  auto change = held_.begin();
  while (change != ready_end) {
    const int64_t ns = change->ns;
    // Several changes of one wire within a nanosecond: the last one counts.
    for (; change != ready_end && change->ns == ns; ++change) {
      Wire& wire = wires_[change->wire];
      const uint32_t mask = wire.width == 32 ? ~0u : (1u << wire.width) - 1;
      wire.staged = change->value & mask;
      if (!wire.touched) {
        wire.touched = true;
        touched_.push_back(change->wire);
      }
    }
    const bool before_window = ns <= from_ns_;
    const bool after_window = to_ns_ && ns > *to_ns_;
    if (!before_window && !after_window) writeStart();
    bool stamped = false;
    for (WireId id : touched_) {
      Wire& wire = wires_[id];
      wire.touched = false;
      if (after_window || wire.staged == wire.value) continue;
      wire.value = wire.staged;
      if (before_window) continue;
      if (!stamped) {
        text_ += "#" + std::to_string(ns) + "\n";
        last_stamp_ns_ = ns;
        stamped = true;
      }
      writeValue(wire, wire.value);
    }
    touched_.clear();
  }
  held_.erase(held_.begin(), ready_end);
  sorted_count_ = held_.size();
  open_from_ns_ = std::max(open_from_ns_, limit_ns);
  if (header_written_) {
    out_ << text_;
    text_.clear();
  }
}

}  // namespace emulator
