// Reading an index as rows of text, for tests that compare what two runs stored.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/database.h"

namespace tavrin::test {

// Every row the query gives, all its columns as text ("'value'|" or "NULL|" each),
// in the query's order; the error when the file cannot be read now.
inline Result<std::vector<std::string>> query_rows(const std::filesystem::path& db, store::Sql sql) {
  auto pool = TRY(store::DatabasePool::open(db, {.mode = store::OpenMode::ReadOnly}));
  auto rows = TRY(pool.query(sql));
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string line;
    for (int i = 0; i < row.size(); ++i) line += (row.is_null(i) ? "NULL" : "'" + row.text(i) + "'") + "|";
    out.push_back(std::move(line));
  }
  return out;
}

// The rows of query_rows, sorted; none, and a failure of the test, when the file
// cannot be read.
inline std::vector<std::string> rows_of(const std::filesystem::path& db, store::Sql sql) {
  auto rows = query_rows(db, sql);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().full());
  if (!rows) return {};
  std::sort(rows->begin(), rows->end());
  return std::move(*rows);
}

}  // namespace tavrin::test
