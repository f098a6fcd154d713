#pragma once
// A thin layer over libsqlite3: one connection, prepared statements whose every value is
// bound, columns read by name, and a scoped write that rolls back on failure. SQL text is
// always fixed in the code; nothing read from a file, the log or a page is pasted into it.
#include "nim_errors.hpp"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace nim::sql {

namespace fs = std::filesystem;

// Every SQLite failure, carrying SQLite's own message.
class SqliteError : public NimError {
public:
    SqliteError(int code, const std::string& message);
    int code() const { return code_; }

private:
    int code_;
};

using Value = std::variant<std::nullptr_t, long long, double, std::string>;
using Params = std::vector<Value>;

inline Value null() { return nullptr; }
template <class T>
Value opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    return Value(*v);
}

class Connection;

// One prepared statement. step() answers whether a row is at hand; columns are read by name.
class Statement {
public:
    Statement(Connection& conn, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;

    Statement& bind(const Params& params);
    bool step();
    void reset();

    bool is_null(std::string_view column) const;
    long long get_int(std::string_view column) const;
    double get_double(std::string_view column) const;
    std::string get_text(std::string_view column) const;
    std::optional<long long> opt_int(std::string_view column) const;
    std::optional<double> opt_double(std::string_view column) const;
    std::optional<std::string> opt_text(std::string_view column) const;
    Value value(int index) const;
    int column_count() const;
    std::string column_name(int index) const;

private:
    int index_of(std::string_view column) const;

    Connection* conn_;
    sqlite3_stmt* stmt_ = nullptr;
    mutable std::unordered_map<std::string, int> names_;
};

struct OpenOptions {
    bool read_only = false;
    bool create = true;           // read-write only: make the file when missing
    double busy_timeout_s = 5.0;
    const char* vfs = nullptr;    // none: the default file system
    // read-only: open as a "file:" URI with mode=ro, so SQLite never makes the file
    bool uri = false;
};

// The "file:" URI of path with the given query ("mode=ro"); the path is percent-encoded,
// so a "?", "#" or "%" in a folder name stays part of the path.
std::string file_uri(const fs::path& path, std::string_view query = {});

class Connection {
public:
    Connection(const fs::path& path, const OpenOptions& options = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void close() noexcept;
    bool is_open() const { return db_ != nullptr; }

    // Fixed SQL without values (schema steps, pragmas).
    void exec(std::string_view sql);
    // One statement with every value bound; answers the number of changed rows.
    long long run(std::string_view sql, const Params& params = {});
    Statement query(std::string_view sql, const Params& params = {});
    // The first column of the first row, or none.
    std::optional<Value> scalar(std::string_view sql, const Params& params = {});

    bool in_transaction() const;
    void begin();      // BEGIN when no transaction is open
    void commit();     // COMMIT when one is open
    void rollback() noexcept;
    long long last_insert_rowid() const;

    // The names of a table's columns in their order (none for a missing table).
    std::vector<std::string> table_columns(std::string_view table);
    // The online backup of this database into dest's main database.
    void backup_to(Connection& dest);

    sqlite3* handle() const { return db_; }
    [[noreturn]] void fail(int code) const;
    void check(int code) const;

private:
    sqlite3* db_ = nullptr;
};

// One operation's writes: on an open transaction a savepoint, else a new transaction.
// Leaving the scope without done() (an exception) undoes exactly this operation's writes;
// done(commit) keeps them and, when asked, commits the whole transaction.
class WriteScope {
public:
    explicit WriteScope(Connection& conn);
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    void done(bool commit);

private:
    Connection& conn_;
    bool savepoint_ = false;
    bool finished_ = false;
};

}  // namespace nim::sql
