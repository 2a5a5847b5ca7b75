// Direct SQL on an IndexDb for the store's tests: run a statement, read one value.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/index_db.hpp"

namespace nusk::testing {

inline void exec_sql(IndexDb& db, const std::string& sql) {
  auto r = db.locked([&](sql::Connection& c) { return c.exec(sql); });
  ASSERT_TRUE(r) << r.error() << " in " << sql;
}

// The first column of the first row as text (integers written in decimal), none for NULL or no
// row.
inline std::optional<std::string> query_value(IndexDb& db, const std::string& sql) {
  auto r =
      db.locked([&](sql::Connection& c) -> std::expected<std::optional<std::string>, std::string> {
        auto stmt = sql::Statement::prepare(c, sql);
        if (!stmt) return std::unexpected(stmt.error());
        auto step = stmt->step();
        if (!step) return std::unexpected(step.error());
        if (*step == sql::Step::done || stmt->is_null(0)) return std::optional<std::string>();
        if (auto i = stmt->integer(0)) return std::optional<std::string>(std::to_string(*i));
        auto t = stmt->text(0);
        if (!t) return std::unexpected(t.error());
        return std::optional<std::string>(*t);
      });
  EXPECT_TRUE(r) << (r ? "" : r.error()) << " in " << sql;
  return r ? *r : std::nullopt;
}

// Every row of `sql`, whose first `columns` columns are read, each row as one text: the values
// (integers in decimal, NULL as "<null>") joined by a unit separator, in the statement's order.
inline std::vector<std::string> query_rows(IndexDb& db, const std::string& sql, int columns) {
  auto r =
      db.locked([&](sql::Connection& c) -> std::expected<std::vector<std::string>, std::string> {
        auto stmt = sql::Statement::prepare(c, sql);
        if (!stmt) return std::unexpected(stmt.error());
        std::vector<std::string> rows;
        for (;;) {
          auto step = stmt->step();
          if (!step) return std::unexpected(step.error());
          if (*step == sql::Step::done) return rows;
          std::string row;
          for (int col = 0; col < columns; ++col) {
            if (col) row += '\x1f';
            if (stmt->is_null(col)) {
              row += "<null>";
            } else if (auto i = stmt->integer(col)) {
              row += std::to_string(*i);
            } else {
              auto t = stmt->text(col);
              if (!t) return std::unexpected(t.error());
              row += *t;
            }
          }
          rows.push_back(std::move(row));
        }
      });
  EXPECT_TRUE(r) << (r ? "" : r.error()) << " in " << sql;
  return r ? *r : std::vector<std::string>{};
}

inline std::int64_t query_count(IndexDb& db, const std::string& sql) {
  auto v = query_value(db, sql);
  return v ? std::stoll(*v) : -1;
}

}  // namespace nusk::testing
