#pragma once
// Another process's write transaction on a cache file, held until release()
// (or the end of the scope): what a second console or script holds while it
// writes.
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>

class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    sqlite3_busy_timeout(db_, 60000);
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  void release() {
    if (db_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  ~HeldLock() { release(); }

 private:
  sqlite3* db_ = nullptr;
};
