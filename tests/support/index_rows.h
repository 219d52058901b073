// Reading a project's index as rows of text, for tests that compare what two runs stored.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/database.h"

namespace tavrin::test {

// Every row the query gives, all its columns as text, sorted.
inline std::vector<std::string> rows_of(const std::filesystem::path& db, store::Sql sql) {
  auto pool = store::DatabasePool::open(db, {.mode = store::OpenMode::ReadOnly});
  EXPECT_TRUE(pool.has_value());
  std::vector<std::string> out;
  if (!pool) return out;
  auto rows = pool->query(sql);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().full());
  if (!rows) return out;
  for (const auto& row : *rows) {
    std::string line;
    for (int i = 0; i < row.size(); ++i) line += (row.is_null(i) ? "NULL" : "'" + row.text(i) + "'") + "|";
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavrin::test
