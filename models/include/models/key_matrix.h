// A passive switch matrix: a pressed key joins its row to its column.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <vector>

namespace models {

class KeyMatrix {
 public:
  KeyMatrix(int columns, int rows);

  // Columns and rows are 1-based, as printed on the board; a key outside the
  // matrix throws std::out_of_range.
  void setPressed(int column, int row, bool pressed);
  bool pressed(int column, int row) const;
  void releaseAll();

  // A row is pulled low only while a pressed key joins it to a column that
  // is driven low. Otherwise the matrix leaves the row alone (its level then
  // comes from the pin's pull or the board).
  bool rowPulledLow(int row, const std::function<bool(int column)>& columnDrivenLow) const;

  int columns() const { return columns_; }
  int rows() const { return rows_; }
  // Snapshots (models/state.h).
  std::any saveState() const { return keys_; }
  void restoreState(const std::any& state) { keys_ = std::any_cast<const std::vector<bool>&>(state); }

 private:
  int columns_;
  int rows_;
  std::vector<bool> keys_;
};

}  // namespace models
