/* The stored snapshot's read by SQLite alone, in a bare C program: what
 * bench/startup/turns.py measures beside the console, as the bound the
 * console cannot go below while its snapshot lives in the cache file.
 *
 *     snapshot_probe                       starts and exits (its own floor)
 *     snapshot_probe read FILE KIND NAME   reads that row as the console's
 *                                          start does: the file opened
 *                                          immutable, one SELECT, closed
 *
 * Exit status 0 when the row was read (or nothing was asked), 1 otherwise. */
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 2) return 0;
  if (argc != 5 || strcmp(argv[1], "read") != 0) {
    fprintf(stderr, "usage: snapshot_probe [read FILE KIND NAME]\n");
    return 1;
  }
  char uri[8192];
  if (snprintf(uri, sizeof uri, "file:%s?immutable=1", argv[2]) >= (int)sizeof uri) return 1;
  sqlite3* db = NULL;
  sqlite3_stmt* q = NULL;
  int bytes = -1;
  if (sqlite3_open_v2(uri, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, NULL) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT value, expires FROM cache WHERE kind = ?1 AND name = ?2", -1, &q, NULL) ==
          SQLITE_OK) {
    sqlite3_bind_text(q, 1, argv[3], -1, SQLITE_STATIC);
    sqlite3_bind_text(q, 2, argv[4], -1, SQLITE_STATIC);
    if (sqlite3_step(q) == SQLITE_ROW && sqlite3_column_blob(q, 0) != NULL) bytes = sqlite3_column_bytes(q, 0);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  return bytes > 0 ? 0 : 1;
}
