#include "corvane/store/sqlite.h"

#include <sqlite3.h>

#include <stdexcept>

namespace corvane::store {

std::string_view sqlTypeName(const SqlValue& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "INTEGER";
    case 2: return "REAL";
    case 3: return "TEXT";
    default: return "BLOB";
  }
}

void throwSqlite(sqlite3* db, int rc, std::string_view what) {
  std::string msg(what);
  msg += ": ";
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DatabaseError(msg, rc & 0xff);
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), sql_(sql) {
  int rc = sqlite3_prepare_v3(db, sql_.data(), static_cast<int>(sql_.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    throwSqlite(db, rc, "prepare failed for \"" + sql_ + "\"");
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bindAll(const std::vector<SqlValue>& params) {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  int want = sqlite3_bind_parameter_count(stmt_);
  if (want != static_cast<int>(params.size())) {
    throw std::invalid_argument("Incorrect number of bindings supplied. The current statement uses " +
                                std::to_string(want) + ", and there are " + std::to_string(params.size()) +
                                " supplied.");
  }
  for (int i = 0; i < want; ++i) {
    const SqlValue& v = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    switch (v.index()) {
      case 0: rc = sqlite3_bind_null(stmt_, i + 1); break;
      case 1: rc = sqlite3_bind_int64(stmt_, i + 1, std::get<std::int64_t>(v)); break;
      case 2: rc = sqlite3_bind_double(stmt_, i + 1, std::get<double>(v)); break;
      case 3: {
        const auto& s = std::get<std::string>(v);
        rc = sqlite3_bind_text64(stmt_, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default: {
        const auto& b = std::get<Bytes>(v).data;
        rc = sqlite3_bind_blob64(stmt_, i + 1, b.data(), b.size(), SQLITE_TRANSIENT);
        break;
      }
    }
    if (rc != SQLITE_OK) throwSqlite(db_, rc, "bind failed");
  }
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3_reset(stmt_);
  throwSqlite(db_, rc, "\"" + sql_ + "\" failed");
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

SqlRow Statement::row() const {
  int n = sqlite3_data_count(stmt_);
  SqlRow out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: out.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i))); break;
      case SQLITE_FLOAT: out.emplace_back(sqlite3_column_double(stmt_, i)); break;
      case SQLITE_TEXT: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        out.emplace_back(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
        break;
      }
      case SQLITE_BLOB: {
        auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        out.emplace_back(Bytes{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))});
        break;
      }
      default: out.emplace_back(nullptr); break;
    }
  }
  return out;
}

void Statement::reset() { sqlite3_reset(stmt_); }

Database::Database(const std::filesystem::path& file) {
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "cannot open " + file.string() + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(msg, rc & 0xff);
  }
  sqlite3_extended_result_codes(db_, 0);
  // Another process holding the file (a second program on the same cache)
  // makes a statement wait this long at most, then fail with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
}

Database::~Database() {
  cache_.clear();
  sqlite3_close_v2(db_);
}

Statement& Database::prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) return *it->second;
  auto stmt = std::make_unique<Statement>(db_, sql);
  auto& ref = *stmt;
  cache_.emplace(std::string(sql), std::move(stmt));
  return ref;
}

std::vector<SqlRow> Database::query(std::string_view sql, const std::vector<SqlValue>& params) {
  Statement& st = prepare(sql);
  st.bindAll(params);
  std::vector<SqlRow> rows;
  while (st.step()) rows.push_back(st.row());
  st.reset();
  return rows;
}

void Database::execute(std::string_view sql, const std::vector<SqlValue>& params) {
  Statement& st = prepare(sql);
  st.bindAll(params);
  while (st.step()) {
  }
  st.reset();
}

bool Database::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Database::rollbackQuietly() noexcept {
  if (db_ && inTransaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace corvane::store
