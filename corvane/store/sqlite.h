#pragma once
// A thin RAII layer over the SQLite C API for the stores of this room.
//
// Database owns one connection, opened read-write (created when missing) in
// SQLite's multi-thread mode: the connection may move between threads, but
// only one thread may use it at a time, which every owner guarantees with its
// own mutex. It keeps one prepared statement per distinct statement text, so
// a statement text is compiled once and later calls only bind values.
// Statement wraps one prepared statement; values are always bound through its
// positional parameters, never spliced into the text.
#include "corvane/store/errors.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::store {

// A byte string (SQLite BLOB), distinct from text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
  friend auto operator<=>(const Bytes&, const Bytes&) = default;
};

// One SQLite value: NULL, INTEGER, REAL, TEXT or BLOB.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Bytes>;
using SqlRow = std::vector<SqlValue>;

// The storage-class name of a value ("NULL", "INTEGER", "REAL", "TEXT", "BLOB").
std::string_view sqlTypeName(const SqlValue& v);

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Resets the statement and binds `params` to its "?" placeholders in order.
  // A count that differs from the placeholders' throws std::invalid_argument
  // before anything runs.
  void bindAll(const std::vector<SqlValue>& params);
  // The copy-free form for a statement run at once: resets, checks that
  // `count` values will be bound (throwing as bindAll does), after which
  // bindView places each value. A viewed value is not copied, so it must stay
  // alive and unchanged until reset(), which every caller runs before the
  // value goes away (on failure paths too).
  void startBinding(std::size_t count);
  void bindView(int index, const SqlValue& v);
  void bindBlobView(int index, std::string_view bytes);
  // Advances; true when a row is available.
  bool step();
  SqlRow row() const;
  int columnCount() const;
  // Column `index` of the current row when it is a BLOB, else nothing. The
  // view stays valid until the next step() or reset().
  std::optional<std::string_view> blobColumn(int index) const;
  // The storage-class name of column `index` of the current row.
  std::string_view columnTypeName(int index) const;
  // Ends the current result so the statement holds no read open, and drops
  // the bound values (so no viewed value is referred to afterwards).
  void reset();
  const std::string& sql() const { return sql_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
};

class Database {
 public:
  explicit Database(const std::filesystem::path& file);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The cached prepared statement for `sql` (compiled on first use).
  Statement& prepare(std::string_view sql);
  // Runs `sql` with `params`; returns every row it yields.
  std::vector<SqlRow> query(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Runs `sql` with `params`, ignoring any rows.
  void execute(std::string_view sql, const std::vector<SqlValue>& params = {});
  // True while an explicit transaction is open.
  bool inTransaction() const;
  // Rolls back an open transaction; never throws (used on failure paths).
  void rollbackQuietly() noexcept;
  sqlite3* handle() const { return db_; }

 private:
  // Looked up by the text's view: a hit allocates nothing.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> cache_;
};

[[noreturn]] void throwSqlite(sqlite3* db, int rc, std::string_view what);

}  // namespace corvane::store
