#pragma once
// Table and column names cannot be bound as parameters, so the statements that name them accept
// only names known to belong to the schema. SQLite compares names without regard to ASCII letter
// case; so does this list, which hands back each name as the schema spells it.

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"

namespace orvane::core {

class SqlNames {
 public:
  // A name SQL can carry without quoting: a letter or underscore, then letters, digits, underscores.
  static bool plain(std::string_view name);

  // Sets the columns of a table (replacing what was known of it). Names that are not plain are
  // left out, so they can never be pasted into a statement.
  void set_table(std::string_view table, const std::vector<std::string>& columns);
  void add_column(std::string_view table, std::string_view column);
  void drop_column(std::string_view table, std::string_view column);

  // The schema's spelling of a known table or column; SqlError names what is unknown.
  std::string table(std::string_view name) const;
  std::string column(std::string_view table, std::string_view name) const;
  // As column(), with "*" (every column) accepted too.
  std::string target(std::string_view table, std::string_view name) const;

 private:
  struct Table {
    std::string name;
    std::map<std::string, std::string> columns;  // folded -> as spelled
  };
  const Table& find(std::string_view table) const;

  mutable std::shared_mutex mutex_;
  std::map<std::string, Table> tables_;  // folded -> table
};

}  // namespace orvane::core
