#pragma once

// Helpers shared by the catalog tests.

#include <string>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/repository/catalog_rows.h"
#include "internal/sqlitecrypto/statement.h"
#include "internal/sqlitecrypto/test_util.h"

namespace kv::repository::catalog_testing {

using kv::testing::TempDir;
using sqlitecrypto::testing::TestKey;

// Every row of `sql` with each column as text ("NULL" for NULL), columns joined by "|".
inline std::vector<std::string> Rows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  auto q = sqlitecrypto::Statement::Prepare(db, sql);
  if (!q) return {"error: " + q.error().message()};
  for (;;) {
    auto row = q->Step();
    if (!row) return {"error: " + row.error().message()};
    if (!*row) break;
    std::string line;
    for (int c = 0; c < q->ColumnCount(); ++c) {
      if (c > 0) line += '|';
      line += q->ColumnIsNull(c) ? "NULL" : q->ColumnText(c);
    }
    out.push_back(line);
  }
  return out;
}

inline std::string HexID(int n) {
  static const char* kDigits = "0123456789abcdef";
  std::string id(64, '0');
  for (int i = 63; i >= 0 && n > 0; --i, n /= 16) id[i] = kDigits[n % 16];
  return id;
}

}  // namespace kv::repository::catalog_testing
