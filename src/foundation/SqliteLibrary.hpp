#pragma once

#include <sqlite3.h>

namespace roridud {

// SQLite's functions as the store uses them, resolved at the store's first open (on the thread that opens it)
// rather than bound by the dynamic loader at every start. `loaded` is false when the library or one of the
// functions is missing: the store then cannot open, and every other member is only called on an open database.
struct SqliteLibrary {
  decltype(&sqlite3_open_v2) open_v2 = nullptr;
  decltype(&sqlite3_close) close = nullptr;
  decltype(&sqlite3_exec) exec = nullptr;
  decltype(&sqlite3_free) free = nullptr;
  decltype(&sqlite3_errmsg) errmsg = nullptr;
  decltype(&sqlite3_errcode) errcode = nullptr;
  decltype(&sqlite3_busy_timeout) busy_timeout = nullptr;
  decltype(&sqlite3_changes64) changes64 = nullptr;
  decltype(&sqlite3_prepare_v2) prepare_v2 = nullptr;
  decltype(&sqlite3_finalize) finalize = nullptr;
  decltype(&sqlite3_reset) reset = nullptr;
  decltype(&sqlite3_clear_bindings) clear_bindings = nullptr;
  decltype(&sqlite3_step) step = nullptr;
  decltype(&sqlite3_bind_text) bind_text = nullptr;
  decltype(&sqlite3_bind_blob64) bind_blob64 = nullptr;
  decltype(&sqlite3_bind_int64) bind_int64 = nullptr;
  decltype(&sqlite3_bind_int) bind_int = nullptr;
  decltype(&sqlite3_column_int64) column_int64 = nullptr;
  decltype(&sqlite3_column_int) column_int = nullptr;
  decltype(&sqlite3_column_text) column_text = nullptr;
  decltype(&sqlite3_column_blob) column_blob = nullptr;
  decltype(&sqlite3_column_bytes) column_bytes = nullptr;
  decltype(&sqlite3_blob_open) blob_open = nullptr;
  decltype(&sqlite3_blob_write) blob_write = nullptr;
  decltype(&sqlite3_blob_close) blob_close = nullptr;
  decltype(&sqlite3_update_hook) update_hook = nullptr;
  bool loaded = false;
};

const SqliteLibrary& sqlite();

}  // namespace roridud
