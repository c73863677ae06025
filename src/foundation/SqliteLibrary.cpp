#include "foundation/SqliteLibrary.hpp"

#include "base/LateBoundLibrary.hpp"

namespace roridud {

const SqliteLibrary& sqlite() {
  static const SqliteLibrary functions = [] {
    SqliteLibrary f;
    const LateBoundLibrary library("libsqlite3.so.0");
    f.loaded = library.bind(f.open_v2, "sqlite3_open_v2") && library.bind(f.close, "sqlite3_close") &&
               library.bind(f.exec, "sqlite3_exec") && library.bind(f.free, "sqlite3_free") &&
               library.bind(f.errmsg, "sqlite3_errmsg") && library.bind(f.errcode, "sqlite3_errcode") &&
               library.bind(f.busy_timeout, "sqlite3_busy_timeout") &&
               library.bind(f.changes64, "sqlite3_changes64") && library.bind(f.prepare_v2, "sqlite3_prepare_v2") &&
               library.bind(f.finalize, "sqlite3_finalize") && library.bind(f.reset, "sqlite3_reset") &&
               library.bind(f.clear_bindings, "sqlite3_clear_bindings") && library.bind(f.step, "sqlite3_step") &&
               library.bind(f.bind_text, "sqlite3_bind_text") && library.bind(f.bind_blob64, "sqlite3_bind_blob64") &&
               library.bind(f.bind_int64, "sqlite3_bind_int64") && library.bind(f.bind_int, "sqlite3_bind_int") &&
               library.bind(f.column_int64, "sqlite3_column_int64") &&
               library.bind(f.column_int, "sqlite3_column_int") && library.bind(f.column_text, "sqlite3_column_text") &&
               library.bind(f.column_blob, "sqlite3_column_blob") &&
               library.bind(f.column_bytes, "sqlite3_column_bytes") &&
               library.bind(f.blob_open, "sqlite3_blob_open") && library.bind(f.blob_write, "sqlite3_blob_write") &&
               library.bind(f.blob_close, "sqlite3_blob_close") &&
               library.bind(f.update_hook, "sqlite3_update_hook");
    return f;
  }();
  return functions;
}

}  // namespace roridud
