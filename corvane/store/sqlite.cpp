/*
 * Runs SQL text on one SQLite connection and turns the library's result codes into C++ values and
 * exceptions. Database::query and execute share one path: prepare finds or compiles the Statement,
 * bindAll fills its placeholders, step advances it and reset ends the run. The column readers
 * belong between a step that returned true and the next step or reset. Prepare, bind and step
 * failures go through throwSqlite.
 */
#include "corvane/store/sqlite.h"

#include <sqlite3.h>

#include <stdexcept>

namespace corvane::store {

std::string_view sqlTypeName(const SqlValue& v) {
  // The case numbers are the positions of the alternatives in SqlValue, so reordering that variant
  // means changing this switch and the one in bindOne.
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "INTEGER";
    case 2: return "REAL";
    case 3: return "TEXT";
    default: return "BLOB";
  }
}

// Reads the connection's latest error text, so it must run before another SQLite call replaces it.
// The mask keeps the primary code: 2067, a unique-constraint failure, becomes 19, the general
// constraint code.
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

void Statement::startBinding(std::size_t count) {
  // SQLite refuses to bind to a statement that was stepped and not reset. A reset alone keeps the
  // old values, hence the separate clearing.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  int want = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<std::size_t>(want) != count) {
    throw std::invalid_argument("Incorrect number of bindings supplied. The current statement uses " +
                                std::to_string(want) + ", and there are " + std::to_string(count) +
                                " supplied.");
  }
}

namespace {

// `i` counts from 0, SQLite's placeholders from 1. With SQLITE_TRANSIENT SQLite copies the bytes;
// with SQLITE_STATIC it reads the caller's memory.
int bindOne(sqlite3_stmt* stmt, int i, const SqlValue& v, sqlite3_destructor_type lifetime) {
  switch (v.index()) {
    case 0: return sqlite3_bind_null(stmt, i + 1);
    case 1: return sqlite3_bind_int64(stmt, i + 1, std::get<std::int64_t>(v));
    case 2: return sqlite3_bind_double(stmt, i + 1, std::get<double>(v));
    case 3: {
      const auto& s = std::get<std::string>(v);
      return sqlite3_bind_text64(stmt, i + 1, s.data(), s.size(), lifetime, SQLITE_UTF8);
    }
    default: {
      const auto& b = std::get<Bytes>(v).data;
      return sqlite3_bind_blob64(stmt, i + 1, b.data(), b.size(), lifetime);
    }
  }
}

}  // namespace

void Statement::bindAll(const std::vector<SqlValue>& params) {
  startBinding(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    int rc = bindOne(stmt_, static_cast<int>(i), params[i], SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throwSqlite(db_, rc, "bind failed");
  }
}

void Statement::bindView(int index, const SqlValue& v) {
  int rc = bindOne(stmt_, index, v, SQLITE_STATIC);
  if (rc != SQLITE_OK) throwSqlite(db_, rc, "bind failed");
}

void Statement::bindBlobView(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(stmt_, index + 1, bytes.data(), bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK) throwSqlite(db_, rc, "bind failed");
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
  // The data count is 0 when no row is current, so the result is then an empty row.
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
        // SQLite returns a null pointer for a zero-length blob; the fallback keeps it an empty
        // Bytes, distinct from NULL.
        auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        out.emplace_back(Bytes{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))});
        break;
      }
      default: out.emplace_back(nullptr); break;
    }
  }
  return out;
}

std::optional<std::string_view> Statement::blobColumn(int index) const {
  // The type is tested first because sqlite3_column_blob would convert a number or text instead of
  // refusing it.
  if (sqlite3_column_type(stmt_, index) != SQLITE_BLOB) return std::nullopt;
  auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  return p ? std::string_view(p, n) : std::string_view();
}

std::string_view Statement::columnTypeName(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Database::Database(const std::filesystem::path& file) {
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle that holds the error text, so the message is built
    // before the close. The destructor does not run when the constructor throws.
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
  // Cached statements are finalized first; sqlite3_close_v2 puts off the real close while a
  // statement of the connection is left.
  cache_.clear();
  sqlite3_close_v2(db_);
}

Statement& Database::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return *it->second;
  auto stmt = std::make_unique<Statement>(db_, sql);
  auto& ref = *stmt;
  // The map owns the Statement through a pointer, so the returned reference survives rehashing. A
  // text that fails to compile is not cached.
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
  // Stepping goes on to the end because a statement that yields rows is complete only once they
  // are used up.
  while (st.step()) {
  }
  st.reset();
}

bool Database::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Database::rollbackQuietly() noexcept {
  // SQLite may already have rolled back by itself after some errors, so the state is checked
  // first; the result of ROLLBACK is ignored.
  if (db_ && inTransaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace corvane::store
