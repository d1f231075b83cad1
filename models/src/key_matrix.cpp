/*
 * Keeps one pressed flag per key in a flat array and tells whether a pressed key ties a row to a
 * column that is driven low.
 */
#include "models/key_matrix.h"

#include <stdexcept>

namespace models {

KeyMatrix::KeyMatrix(int columns, int rows)
    : columns_(columns), rows_(rows), keys_(static_cast<std::size_t>(columns * rows), false) {}

namespace {

// Columns and rows count from 1, stored column by column: with 4 rows, column 2 row 3 is at 1 * 4
// + 2 = 6.
std::size_t keyIndex(int column, int row, int columns, int rows) {
  if (column < 1 || column > columns || row < 1 || row > rows) {
    throw std::out_of_range("key outside the matrix");
  }
  return static_cast<std::size_t>((column - 1) * rows + (row - 1));
}

}  // namespace

void KeyMatrix::setPressed(int column, int row, bool pressed) {
  keys_[keyIndex(column, row, columns_, rows_)] = pressed;
}

bool KeyMatrix::pressed(int column, int row) const { return keys_[keyIndex(column, row, columns_, rows_)]; }

void KeyMatrix::releaseAll() { keys_.assign(keys_.size(), false); }

// An unknown row reads as not low instead of throwing, and the callback is asked only about
// columns whose key in this row is pressed.
bool KeyMatrix::rowPulledLow(int row, const std::function<bool(int column)>& columnDrivenLow) const {
  if (row < 1 || row > rows_) {
    return false;
  }
  for (int column = 1; column <= columns_; ++column) {
    if (pressed(column, row) && columnDrivenLow(column)) {
      return true;
    }
  }
  return false;
}

}  // namespace models
