/*
 * Keeps a map from case-folded table names to each table's schema spelling and to its own map of
 * folded to spelled column names, guarded by a reader-writer lock. set_table, add_column and
 * drop_column take the exclusive lock; set_table and add_column leave out names that are not
 * plain. Lookups take the shared lock and go through find, which throws SqlError for an unknown
 * table. Callers get back the stored spelling, so "USERS" and "users" both come back as the schema
 * wrote the name.
 */
#include "core/sqlnames.h"

#include <mutex>

namespace orvane::core {

namespace {

// Only ASCII A to Z are lowered; every other byte passes unchanged, so "Ab_1" becomes "ab_1".
std::string fold(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

}  // namespace

bool SqlNames::plain(std::string_view name) {
  // An empty name fails, and so does one that starts with a digit, such as "1x".
  if (name.empty() || !letter(name.front())) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

void SqlNames::set_table(std::string_view table, const std::vector<std::string>& columns) {
  if (!plain(table)) return;
  Table entry{std::string(table), {}};
  for (const std::string& c : columns)
    if (plain(c)) entry.columns.emplace(fold(c), c);
  // The entry is built before locking, so the lock is held only while it replaces the old one,
  // dropping any columns add_column gave it.
  std::unique_lock lock(mutex_);
  tables_[fold(table)] = std::move(entry);
}

void SqlNames::add_column(std::string_view table, std::string_view column) {
  if (!plain(column)) return;
  std::unique_lock lock(mutex_);
  // A column of an unknown table is ignored, and emplace leaves a known column's spelling as it
  // was.
  if (auto t = tables_.find(fold(table)); t != tables_.end())
    t->second.columns.emplace(fold(column), std::string(column));
}

void SqlNames::drop_column(std::string_view table, std::string_view column) {
  std::unique_lock lock(mutex_);
  if (auto t = tables_.find(fold(table)); t != tables_.end()) t->second.columns.erase(fold(column));
}

// Takes no lock: the caller must hold mutex_, and the reference is good only while it does.
const SqlNames::Table& SqlNames::find(std::string_view table) const {
  auto t = tables_.find(fold(table));
  if (t == tables_.end()) throw SqlError("no such table: " + std::string(table));
  return t->second;
}

std::string SqlNames::table(std::string_view name) const {
  std::shared_lock lock(mutex_);
  return find(name).name;
}

std::string SqlNames::column(std::string_view table, std::string_view name) const {
  std::shared_lock lock(mutex_);
  const Table& t = find(table);
  auto c = t.columns.find(fold(name));
  if (c == t.columns.end())
    throw SqlError("no such column in table " + t.name + ": " + std::string(name));
  return c->second;
}

std::string SqlNames::target(std::string_view table, std::string_view name) const {
  if (name == "*") {
    std::shared_lock lock(mutex_);
    // Called only so that an unknown table still throws SqlError.
    find(table);
    return "*";
  }
  return column(table, name);
}

}  // namespace orvane::core
