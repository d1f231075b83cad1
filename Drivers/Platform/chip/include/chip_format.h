// printf's formatting for the image, without floating point: the integer,
// character and string conversions, worked out the way newlib-nano's
// formatter does them, so the console sees the same bytes.
//
// Plain C++ with no target-only constructs: host tests run it against the
// host's snprintf.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace chip {

// A conversion specification, as the C standard defines printf's: flags
// "#-0+ ", a width (digits or '*'), a precision ('.' then digits or '*'), at
// most one length modifier of "hlL", then the conversion:
//   d i u o x X  int / unsigned (short with 'h'; long is int-sized here)
//   c s p n %    as in C; "%p" is "%#x" of the address
//   e f g E F G  floating point: the argument is taken and nothing printed
// Any other character is printed as if by "%c" (so "%hhx" prints "hx", as
// newlib-nano does; it has no "hh"). A format that ends inside a
// specification ends the output there.
//
// The characters of `fmt` formatted with `args`, one per call of next().
// The image's printf runs on the deepest call path of the firmware, so the
// work is split to keep that path short: next() returns before the caller
// writes the character, and the state it keeps between calls is a few words
// (no digit buffer: a number is written most significant digit first,
// straight from its value).
class Formatter {
 public:
  // `args` is read as the conversions need it and must outlive the Formatter.
  Formatter(const char *fmt, va_list &args) : fmt_(fmt), args_(&args) {}

  // The next character (0..255), or -1 once the format is done. Not
  // inlined: its frame is gone before the caller writes the character.
  int next();

  // The number of characters next() has returned.
  int count() const { return count_; }

 private:
  int produce(char c) {
    ++count_;
    return static_cast<unsigned char>(c);
  }

  const char *fmt_;
  va_list *args_;
  int count_ = 0;
  // The printf conversion being written, in this order: pad_ blanks if pad_ > 0,
  // prefix_ (up to two characters, the first in the low byte: a sign or
  // "0x"), zeros_ '0's, the body, then -pad_ blanks if pad_ < 0. The body
  // is the digits of value_ in base_, the next one worth unit_ (none left
  // once unit_ is 0); without a base it is size_ characters from text_, or
  // the character in value_ if there is no text.
  int pad_ = 0;
  int zeros_ = 0;
  const char *text_ = nullptr;
  unsigned value_ = 0;
  unsigned unit_ = 0;
  int size_ = 0;
  uint16_t prefix_ = 0;
  uint8_t base_ = 0;
  char letter_ = 0;  // a digit of 10 or more is this plus the digit
};

[[gnu::noinline]] inline int Formatter::next() {
  enum : unsigned {
    kAlternate = 1u << 0,  // '#', in the order of kFlagChars
    kLeft = 1u << 1,       // '-'
    kZeroPad = 1u << 2,    // '0'
    kPlus = 1u << 3,       // '+'
    kSpace = 1u << 4,      // ' '
    kShort = 1u << 5,      // 'h', in the order of kLengthChars
    kLong = 1u << 6,       // 'l'
    kLongDouble = 1u << 7  // 'L'
  };
  static constexpr char kFlagChars[] = "#-0+ ";
  static constexpr char kLengthChars[] = "hlL";
  const auto position = [](const char *set, char c) {
    for (int i = 0; set[i] != '\0'; ++i) {
      if (set[i] == c) {
        return i;
      }
    }
    return -1;
  };

  for (;;) {
    // The rest of the printf conversion being written, if any.
    if (pad_ > 0) {
      --pad_;
      return produce(' ');
    }
    if (prefix_ != 0) {
      const char c = static_cast<char>(prefix_ & 0xFF);
      prefix_ >>= 8;
      return produce(c);
    }
    if (zeros_ > 0) {
      --zeros_;
      return produce('0');
    }
    if (base_ != 0) {
      if (unit_ != 0) {
        const unsigned digit = value_ / unit_;
        value_ %= unit_;
        unit_ /= base_;
        return produce(static_cast<char>(digit < 10 ? '0' + digit : letter_ + digit));
      }
    } else if (size_ > 0) {
      --size_;
      return produce(text_ != nullptr ? *text_++ : static_cast<char>(value_));
    }
    if (pad_ < 0) {
      ++pad_;
      return produce(' ');
    }

    // Literal text up to the next '%'.
    const char c = *fmt_;
    if (c == '\0') {
      return -1;
    }
    ++fmt_;
    if (c != '%') {
      return produce(c);
    }

    unsigned flags = 0;
    for (int flag; (flag = position(kFlagChars, *fmt_)) >= 0; ++fmt_) {
      flags |= 1u << flag;
    }
    int width = 0;
    if (*fmt_ == '*') {
      ++fmt_;
      width = va_arg(*args_, int);
      if (width < 0) {
        width = -width;
        flags |= kLeft;
      }
    } else {
      for (; *fmt_ >= '0' && *fmt_ <= '9'; ++fmt_) {
        width = width * 10 + (*fmt_ - '0');
      }
    }
    int precision = -1;
    if (*fmt_ == '.') {
      ++fmt_;
      if (*fmt_ == '*') {
        ++fmt_;
        precision = va_arg(*args_, int);
        if (precision < 0) {
          precision = -1;
        }
      } else {
        precision = 0;
        for (; *fmt_ >= '0' && *fmt_ <= '9'; ++fmt_) {
          precision = precision * 10 + (*fmt_ - '0');
        }
      }
    }
    if (const int length = position(kLengthChars, *fmt_); length >= 0) {
      flags |= kShort << length;
      ++fmt_;
    }
    const char code = *fmt_;
    if (code == '\0') {
      return -1;
    }
    ++fmt_;

    // The counts above are all used up (zero) by now; the kind of body is
    // chosen afresh.
    text_ = nullptr;
    base_ = 0;
    letter_ = 'A' - 10;
    // An if-chain, not a switch: no jump table and no call through one.
    if (code == 'd' || code == 'i') {
      int signed_value = va_arg(*args_, int);
      if ((flags & kShort) != 0) {
        signed_value = static_cast<short>(signed_value);
      }
      value_ = static_cast<unsigned>(signed_value);
      if (signed_value < 0) {
        value_ = 0u - value_;
        prefix_ = '-';
      } else if ((flags & kPlus) != 0) {
        prefix_ = '+';
      } else if ((flags & kSpace) != 0) {
        prefix_ = ' ';
      }
      base_ = 10;
    } else if (code == 'u' || code == 'o' || code == 'x' || code == 'X' || code == 'p') {
      if (code == 'p') {
        value_ = static_cast<unsigned>(reinterpret_cast<uintptr_t>(va_arg(*args_, void *)));
      } else {
        value_ = va_arg(*args_, unsigned);
        if ((flags & kShort) != 0) {
          value_ = static_cast<unsigned short>(value_);
        }
      }
      base_ = code == 'u' ? 10 : code == 'o' ? 8 : 16;
      if (code != 'X') {
        letter_ = 'a' - 10;
      }
      // The "0x" only before a value that is not zero.
      if (base_ == 16 && (code == 'p' || (flags & kAlternate) != 0) && value_ != 0) {
        prefix_ = static_cast<uint16_t>('0' | (code == 'X' ? 'X' : 'x') << 8);
      }
    } else if (code == 'n') {
      if ((flags & kShort) != 0) {
        *va_arg(*args_, short *) = static_cast<short>(count_);
      } else {
        *va_arg(*args_, int *) = count_;
      }
      continue;
    } else if (position("efgEFG", code) >= 0) {
      if ((flags & kLongDouble) != 0) {
        static_cast<void>(va_arg(*args_, long double));
      } else {
        static_cast<void>(va_arg(*args_, double));
      }
      continue;
    } else if (code == 's') {
      text_ = va_arg(*args_, const char *);
      // At most `precision` characters; the string need not end within them.
      for (size_ = 0; (precision < 0 || size_ < precision) && text_[size_] != '\0'; ++size_) {
      }
    } else {
      // "%c" prints its argument, any other code itself.
      value_ = static_cast<unsigned char>(code == 'c' ? static_cast<char>(va_arg(*args_, int)) : code);
      size_ = 1;
    }
    int size = size_;
    if (base_ != 0) {
      // An explicit precision turns the '0' flag off; a zero with precision 0
      // has no digits at all.
      if (precision >= 0) {
        flags &= ~kZeroPad;
      }
      size = 0;
      if (value_ != 0 || precision != 0) {
        // unit_ * base_ <= value_ here, so it cannot overflow.
        for (size = 1, unit_ = 1; value_ / unit_ >= base_; ++size) {
          unit_ *= base_;
        }
      }
      zeros_ = precision > size ? precision - size : 0;
      // '#' with 'o': a leading '0', unless the digits already start with one.
      if (base_ == 8 && (flags & kAlternate) != 0 && zeros_ == 0 && (value_ != 0 || size == 0)) {
        zeros_ = 1;
      }
    }
    // Blanks fill the field up to the width, before it or, with '-', after
    // it; with '0' and no '-', zeros after the prefix do.
    pad_ = width - ((prefix_ == 0 ? 0 : prefix_ <= 0xFF ? 1 : 2) + zeros_ + size);
    if (pad_ < 0) {
      pad_ = 0;
    } else if ((flags & kLeft) != 0) {
      pad_ = -pad_;
    } else if ((flags & kZeroPad) != 0) {
      zeros_ += pad_;
      pad_ = 0;
    }
  }
}

// Formats `fmt` with `args` and hands every character, in order, to
// `put(char) -> bool`. Returns the number of characters produced, or -1 as
// soon as `put` refuses one.
template <typename Put>
int format(Put put, const char *fmt, va_list &args) {
  Formatter formatter(fmt, args);
  for (int c; (c = formatter.next()) >= 0;) {
    if (!put(static_cast<char>(c))) {
      return -1;
    }
  }
  return formatter.count();
}

}  // namespace chip
