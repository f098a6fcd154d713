/*
 * Runs SQL on an SQLite database through objects that own the connection, its prepared statements
 * and its write transactions. A Statement points back to the Connection that prepared it, so that
 * object must stay in place while the statement is used. The order is bind, step, then reading the
 * current row; run, query and scalar put these calls together. Failed calls become SqliteError,
 * mostly through check and fail, which take their text from the connection's latest error.
 * WriteScope groups writes and undoes them unless done is called before it ends.
 */
#include "nim_sqlite.hpp"

#include <sqlite3.h>

#include <cmath>

namespace nim::sql {

SqliteError::SqliteError(int code, const std::string& message) : NimError(message), code_(code) {}

// ---- Statement ----

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn) {
    if (!conn.handle()) throw SqliteError(SQLITE_MISUSE, "the database is closed");
    // The length is passed, so the view needs no terminating zero. Only the first statement in the
    // text is compiled; several at once are for exec.
    const int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    // The destructor does not run when a constructor throws, but SQLite leaves the statement null
    // on failure, so nothing is lost.
    if (rc != SQLITE_OK) conn.fail(rc);
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), names_(std::move(other.names_)) {
    // Keeps the moved-from object from finalizing the statement a second time.
    other.stmt_ = nullptr;
}

Statement& Statement::bind(const Params& params) {
    // SQLite would take an unbound parameter as NULL without a word, so the count must match
    // exactly. It is the highest parameter number: "a = ?1 OR b = ?1" wants one value.
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt_))
        throw SqliteError(SQLITE_RANGE, "wrong number of values for the statement");
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Parameters are numbered from 1, so params[0] goes to number 1.
        const int idx = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        const Value& v = params[i];
        if (std::holds_alternative<std::nullptr_t>(v)) {
            rc = sqlite3_bind_null(stmt_, idx);
        } else if (const auto* n = std::get_if<long long>(&v)) {
            rc = sqlite3_bind_int64(stmt_, idx, *n);
        } else if (const auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt_, idx, *d);
        } else {
            const auto& s = std::get<std::string>(v);
            // SQLITE_TRANSIENT makes SQLite copy the bytes now. The statement that query returns
            // may be stepped after the caller's values are gone.
            rc = sqlite3_bind_text64(stmt_, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        // Binding to a statement that is partway through its rows fails here; call reset first.
        conn_->check(rc);
    }
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // No return follows because fail always throws.
    conn_->fail(rc);
}

void Statement::reset() {
    // The result may repeat the error of the last step, which has already thrown it. Resetting
    // keeps the bound values, so they are cleared separately and the next run needs a new bind.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// The type follows the value in the current row, not the column's declaration, so one column can
// give different types from row to row. Text and blobs both come out as strings.
Value Statement::value(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_NULL:
            return nullptr;
        case SQLITE_INTEGER:
            return static_cast<long long>(sqlite3_column_int64(stmt_, index));
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt_, index);
        default: {
            // The text is fetched before its length, since fetching may convert the value to UTF-8
            // and change the byte count.
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
            if (!p) return std::string();
            return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
        }
    }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
    const char* n = sqlite3_column_name(stmt_, index);
    return n ? n : "";
}

// The names are gathered at the first lookup and kept. If two columns share a name, the first
// wins: with "SELECT a.id, b.id", where both are named id, the result is 0.
int Statement::index_of(std::string_view column) const {
    if (names_.empty()) {
        for (int i = 0; i < column_count(); ++i) names_.emplace(column_name(i), i);
    }
    auto it = names_.find(std::string(column));
    if (it == names_.end()) throw SqliteError(SQLITE_RANGE, "no column named " + std::string(column));
    return it->second;
}

bool Statement::is_null(std::string_view column) const {
    return sqlite3_column_type(stmt_, index_of(column)) == SQLITE_NULL;
}

// SQLite converts where it must: text "12ab" reads as 12 and NULL as 0. Where NULL matters, use
// opt_int.
long long Statement::get_int(std::string_view column) const {
    return sqlite3_column_int64(stmt_, index_of(column));
}

double Statement::get_double(std::string_view column) const {
    return sqlite3_column_double(stmt_, index_of(column));
}

std::string Statement::get_text(std::string_view column) const {
    const int i = index_of(column);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    if (!p) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

// NULL is tested before the value is read, because a read may convert the value and make its type
// unreliable.
std::optional<long long> Statement::opt_int(std::string_view column) const {
    if (is_null(column)) return std::nullopt;
    return get_int(column);
}

std::optional<double> Statement::opt_double(std::string_view column) const {
    if (is_null(column)) return std::nullopt;
    return get_double(column);
}

std::optional<std::string> Statement::opt_text(std::string_view column) const {
    if (is_null(column)) return std::nullopt;
    return get_text(column);
}

// ---- Connection ----

std::string file_uri(const fs::path& path, std::string_view query) {
    // Made absolute with forward slashes, the form a file URI needs.
    std::string p = fs::absolute(path).generic_string();
    // A drive path (C:/...) is written file:/C:/..., which SQLite reads back as C:/...
    if (!p.empty() && p[0] != '/') p.insert(p.begin(), '/');
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "file:";
    for (const char c : p) {
        // A plain char may be negative for bytes from 0x80 up, which would spoil the index into
        // the digits.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/' || c == ':') {
            out += c;
        } else {
            out += '%';
            // The high half comes first: a space, 0x20, becomes %20 and '?', 0x3F, becomes %3F, so
            // a '?' in a file name cannot start the query part.
            out += hex[u >> 4];
            out += hex[u & 0xF];
        }
    }
    if (!query.empty()) {
        out += '?';
        out += query;
    }
    return out;
}

Connection::Connection(const fs::path& path, const OpenOptions& options) {
    // SQLite then locks around each call, so threads may share the connection, but they also share
    // its one transaction.
    int flags = SQLITE_OPEN_FULLMUTEX;
    if (options.read_only) {
        flags |= SQLITE_OPEN_READONLY;
    } else {
        flags |= SQLITE_OPEN_READWRITE;
        if (options.create) flags |= SQLITE_OPEN_CREATE;
    }
    std::string name = path.string();
    // Only a read-only open is written as a URI; otherwise the plain path is used, whatever
    // options.uri says.
    if (options.uri && options.read_only) {
        name = file_uri(path, "mode=ro");
        flags |= SQLITE_OPEN_URI;
    }
    const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, options.vfs);
    if (rc != SQLITE_OK) {
        // A failed open usually still gives a handle, which must be closed. Its message is copied
        // first, as closing frees it.
        const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(rc, message + " (" + path.string() + ")");
    }
    // Later errors carry the detailed code, with the basic one in the low byte: 517 & 0xFF is 5,
    // SQLITE_BUSY.
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, static_cast<int>(std::lround(options.busy_timeout_s * 1000.0)));
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    if (!db_) return;
    // Autocommit is off while a transaction is open. Statements still alive can keep the
    // connection going after the close below, and its locks with it, so the transaction is ended
    // first.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Connection::fail(int code) const {
    // This is the text of the latest call on the handle, so fail must come before any other call
    // on it.
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    throw SqliteError(code, message);
}

void Connection::check(int code) const {
    if (code != SQLITE_OK) fail(code);
}

// Runs all the statements in the text and stops at the first that fails; what earlier ones did
// stands unless a transaction undoes it.
void Connection::exec(std::string_view sql) {
    if (!db_) throw SqliteError(SQLITE_MISUSE, "the database is closed");
    const std::string text(sql);
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw SqliteError(rc, message);
    }
}

long long Connection::run(std::string_view sql, const Params& params) {
    Statement st(*this, sql);
    st.bind(params);
    while (st.step()) {
    }
    // Counts the rows of the latest INSERT, UPDATE or DELETE, so after a CREATE TABLE it still
    // gives the older number.
    return sqlite3_changes64(db_);
}

Statement Connection::query(std::string_view sql, const Params& params) {
    Statement st(*this, sql);
    st.bind(params);
    return st;
}

std::optional<Value> Connection::scalar(std::string_view sql, const Params& params) {
    Statement st = query(sql, params);
    // nullopt means no row; a NULL in the row comes back as a Value holding nullptr.
    if (!st.step() || st.column_count() < 1) return std::nullopt;
    return st.value(0);
}

bool Connection::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }

// Does not nest: inside an open transaction it does nothing, and the next commit ends the whole of
// it.
void Connection::begin() {
    if (!in_transaction()) exec("BEGIN");
}

void Connection::commit() {
    if (in_transaction()) exec("COMMIT");
}

void Connection::rollback() noexcept {
    if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

long long Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::vector<std::string> Connection::table_columns(std::string_view table) {
    std::vector<std::string> out;
    // In this form the table name can be bound as a value. An unknown table gives an empty list.
    Statement st = query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {std::string(table)});
    while (st.step()) out.push_back(st.get_text("name"));
    return out;
}

void Connection::backup_to(Connection& dest) {
    sqlite3_backup* b = sqlite3_backup_init(dest.handle(), "main", db_, "main");
    if (!b) dest.fail(sqlite3_errcode(dest.handle()));
    int rc;
    do {
        // With -1 all remaining pages are copied in one step, so the loop comes round only to try
        // again when a database is busy or locked.
        rc = sqlite3_backup_step(b, -1);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(20);
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    // Has to run on failure too, as it frees the backup and lets go of the destination.
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) dest.fail(rc);
}

// ---- WriteScope ----

WriteScope::WriteScope(Connection& conn) : conn_(conn) {
    if (conn_.in_transaction()) {
        savepoint_ = true;
        // Nested scopes share this name; SQLite takes the newest savepoint so called, so they must
        // end innermost first.
        conn_.exec("SAVEPOINT nim_write");
    } else {
        conn_.exec("BEGIN");
    }
}

WriteScope::~WriteScope() {
    if (finished_) return;
    if (savepoint_) {
        try {
            conn_.exec("ROLLBACK TO nim_write");
            // Rolling back to a savepoint leaves it in place, so it is released as well. If either
            // step fails, the whole outer transaction is rolled back, as a destructor must not
            // throw.
            conn_.exec("RELEASE nim_write");
        } catch (...) {
            conn_.rollback();
        }
    } else {
        conn_.rollback();
    }
}

void WriteScope::done(bool commit) {
    finished_ = true;
    if (savepoint_) conn_.exec("RELEASE nim_write");
    // Commits whatever transaction is open, the outer one included when this scope is nested. With
    // false, that transaction stays open for the caller to end.
    if (commit) conn_.commit();
}

}  // namespace nim::sql
