/*
 * Parses a tab-separated manifest into rows that map column names to text. load_manifest takes the
 * names from the first line and pairs later lines with them by position; number converts on
 * request, through text, so a bad number throws only when it is asked for.
 */
#include "support/manifest.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/paths.h"

namespace {

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  // getline yields no field after a final tab, so "a\tb\t" would give two fields, not three, and a
  // row with an empty last column would fail the column count.
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

}  // namespace

const std::string& ManifestRow::text(const std::string& column) const {
  const auto it = fields_.find(column);
  if (it == fields_.end()) throw std::runtime_error("fixture manifest has no column " + column);
  return it->second;
}

uint64_t ManifestRow::number(const std::string& column) const {
  const std::string& value = text(column);
  size_t used = 0;
  const uint64_t n = std::stoull(value, &used);
  // stoull stops at the first character it cannot use; comparing lengths rejects "12x" instead of
  // returning 12.
  if (used != value.size()) {
    throw std::runtime_error("fixture manifest: " + column + " is not a number: " + value);
  }
  return n;
}

std::vector<ManifestRow> load_manifest(const std::string& set) {
  const std::string path = fixture_path(set + "/manifest.tsv");
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) throw std::runtime_error("cannot read " + path);
  const std::vector<std::string> columns = split_tabs(line);
  std::vector<ManifestRow> rows;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const std::vector<std::string> values = split_tabs(line);
    if (values.size() != columns.size()) {
      throw std::runtime_error(path + ": a row of " + std::to_string(values.size()) +
                               " columns under " + std::to_string(columns.size()) + " names");
    }
    std::map<std::string, std::string> fields;
    for (size_t i = 0; i < columns.size(); ++i) fields[columns[i]] = values[i];
    rows.emplace_back(std::move(fields));
  }
  return rows;
}
