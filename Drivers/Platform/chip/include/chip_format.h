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

// Formats `fmt` with `args` and hands every character, in order, to
// `put(char) -> bool`. Returns the number of characters produced, or -1 as
// soon as `put` refuses one.
//
// Conversion specification: flags "#-0+ ", a width (digits or '*'), a
// precision ('.' then digits or '*'), at most one length modifier of "hlL",
// then the conversion:
//   d i u o x X  int / unsigned (short with 'h'; long is int-sized here)
//   c s p n %    as in C; "%p" is "%#x" of the address
//   e f g E F G  floating point: the argument is taken and nothing printed
// Any other character is printed as if by "%c" (so "%hhx" prints "hx", as
// newlib-nano does; it has no "hh"). A format that ends inside a
// specification ends the output there.
template <typename Put>
int format(Put put, const char *fmt, va_list &args) {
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

  // One writer for everything: `count` characters from `text`, stepping by
  // `step` (0 repeats one character). One place that calls `put` keeps the
  // code small.
  const auto write = [&put](const char *text, int count, int step) {
    for (; count > 0; --count, text += step) {
      if (!put(*text)) {
        return false;
      }
    }
    return true;
  };
  const auto position = [](const char *set, char c) {
    for (int i = 0; set[i] != '\0'; ++i) {
      if (set[i] == c) {
        return i;
      }
    }
    return -1;
  };
  static constexpr char kPadding[] = " 0";
  const char *const kBlank = &kPadding[0];
  const char *const kZero = &kPadding[1];

  int total = 0;
  for (;;) {
    const char *literal = fmt;
    while (*fmt != '\0' && *fmt != '%') {
      ++fmt;
    }
    const int literal_length = static_cast<int>(fmt - literal);
    if (!write(literal, literal_length, 1)) {
      return -1;
    }
    total += literal_length;
    if (*fmt == '\0') {
      return total;
    }
    ++fmt;

    unsigned flags = 0;
    for (int flag; (flag = position(kFlagChars, *fmt)) >= 0; ++fmt) {
      flags |= 1u << flag;
    }
    int width = 0;
    if (*fmt == '*') {
      ++fmt;
      width = va_arg(args, int);
      if (width < 0) {
        width = -width;
        flags |= kLeft;
      }
    } else {
      for (; *fmt >= '0' && *fmt <= '9'; ++fmt) {
        width = width * 10 + (*fmt - '0');
      }
    }
    int precision = -1;
    if (*fmt == '.') {
      ++fmt;
      if (*fmt == '*') {
        ++fmt;
        precision = va_arg(args, int);
        if (precision < 0) {
          precision = -1;
        }
      } else {
        precision = 0;
        for (; *fmt >= '0' && *fmt <= '9'; ++fmt) {
          precision = precision * 10 + (*fmt - '0');
        }
      }
    }
    if (const int length = position(kLengthChars, *fmt); length >= 0) {
      flags |= kShort << length;
      ++fmt;
    }
    const char code = *fmt;
    if (code == '\0') {
      return total;
    }
    ++fmt;

    // The converted text ends the buffer; digits are written backwards.
    char buffer[12];  // a 32-bit value in octal, plus the '#' zero
    char *const end = buffer + sizeof buffer;
    const char *text = end;
    int size = 1;
    // "+", " " or "-" before a signed number; "0x" or "0X" before a hex one.
    char prefix[2] = {(flags & kPlus) != 0 ? '+' : ' ', 0};
    int prefix_length = (flags & (kPlus | kSpace)) != 0 ? 1 : 0;
    int digit_precision = 0;  // zeros the precision asks for in front of the digits
    unsigned base = 0;        // 0: not a number
    unsigned value = 0;
    const char *digits = "0123456789ABCDEF";
    // An if-chain, not a switch: no jump table and no call through one.
    if (code == 'd' || code == 'i') {
      int signed_value = va_arg(args, int);
      if ((flags & kShort) != 0) {
        signed_value = static_cast<short>(signed_value);
      }
      value = static_cast<unsigned>(signed_value);
      if (signed_value < 0) {
        value = 0u - value;
        prefix[0] = '-';
        prefix_length = 1;
      }
      base = 10;
    } else if (code == 'u' || code == 'o' || code == 'x' || code == 'X' || code == 'p') {
      if (code == 'p') {
        value = static_cast<unsigned>(reinterpret_cast<uintptr_t>(va_arg(args, void *)));
      } else {
        value = va_arg(args, unsigned);
        if ((flags & kShort) != 0) {
          value = static_cast<unsigned short>(value);
        }
      }
      prefix_length = 0;
      base = code == 'u' ? 10 : code == 'o' ? 8 : 16;
      if (base == 16) {
        if (code != 'X') {
          digits = "0123456789abcdef";
        }
        // The "0x" only before a value that is not zero.
        if ((code == 'p' || (flags & kAlternate) != 0) && value != 0) {
          prefix[0] = '0';
          prefix[1] = code == 'X' ? 'X' : 'x';
          prefix_length = 2;
        }
      }
    } else if (code == 'n') {
      if ((flags & kShort) != 0) {
        *va_arg(args, short *) = static_cast<short>(total);
      } else {
        *va_arg(args, int *) = total;
      }
      continue;
    } else if (position("efgEFG", code) >= 0) {
      if ((flags & kLongDouble) != 0) {
        static_cast<void>(va_arg(args, long double));
      } else {
        static_cast<void>(va_arg(args, double));
      }
      continue;
    } else if (code == 's') {
      text = va_arg(args, const char *);
      // At most `precision` characters; the string need not end within them.
      for (size = 0; (precision < 0 || size < precision) && text[size] != '\0'; ++size) {
      }
      prefix_length = 0;
    } else {
      // "%c" prints its argument, any other code itself.
      buffer[0] = code == 'c' ? static_cast<char>(va_arg(args, int)) : code;
      text = buffer;
      prefix_length = 0;
    }
    if (base != 0) {
      // An explicit precision turns the '0' flag off; a zero with precision 0
      // has no digits at all.
      digit_precision = precision;
      if (precision >= 0) {
        flags &= ~kZeroPad;
      }
      char *digit = end;
      if (value != 0 || precision != 0) {
        do {
          *--digit = digits[value % base];
          value /= base;
        } while (value != 0);
      }
      if (base == 8 && (flags & kAlternate) != 0 && (digit == end || *digit != '0')) {
        *--digit = '0';
      }
      text = digit;
      size = static_cast<int>(end - digit);
    }

    const int field = (digit_precision > size ? digit_precision : size) + prefix_length;
    const int padding = width - field;
    const unsigned adjust = flags & (kLeft | kZeroPad);
    if (!(write(kBlank, adjust == 0 ? padding : 0, 0) && write(prefix, prefix_length, 1) &&
          write(kZero, adjust == kZeroPad ? padding : 0, 0) && write(kZero, digit_precision - size, 0) &&
          write(text, size, 1) && write(kBlank, (flags & kLeft) != 0 ? padding : 0, 0))) {
      return -1;
    }
    total += padding > 0 ? width : field;
  }
}

}  // namespace chip
