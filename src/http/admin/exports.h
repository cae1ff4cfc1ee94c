#pragma once
// The row sink of a list export streamed as a workbook.
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "domain/report/csv.h"
#include "xlsx/xlsx.h"

namespace velmora::http::admin {

// The row sink of a streamed workbook: the header row as plain text, every later cell typed.
// The first error wins; later rows are dropped.
class xlsxSink final : public report::RowSink {
 public:
  explicit xlsxSink(std::unique_ptr<xlsx::Writer> w) : w_(std::move(w)) {}
  using RowSink::Row;

  void Row(std::span<const std::string> cells) override {
    if (err_) return;
    std::vector<xlsx::Cell> row;
    row.reserve(cells.size());
    for (const auto& c : cells) {
      if (rows_ == 0) {
        row.push_back({xlsx::KindText, c, 0, {}});
      } else {
        row.push_back(xlsx::ParseCell(c));
      }
    }
    ++rows_;
    try {
      w_->Row(row);
    } catch (...) {
      err_ = std::current_exception();
    }
  }

  // Closes the workbook; throws the kept error, else the close's.
  void Flush() {
    std::exception_ptr closing;
    try {
      w_->Close();
    } catch (...) {
      closing = std::current_exception();
    }
    if (err_) std::rethrow_exception(err_);
    if (closing) std::rethrow_exception(closing);
  }

 private:
  std::unique_ptr<xlsx::Writer> w_;
  std::int64_t rows_ = 0;
  std::exception_ptr err_;
};

}  // namespace velmora::http::admin
