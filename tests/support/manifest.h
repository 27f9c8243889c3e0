// Fixture manifests. Each fixture folder (tests/fixtures/SET) lists its files in
// SET/manifest.tsv: tab-separated, one file a line, the first line naming the
// columns. The script that makes the folder's files writes it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class ManifestRow {
 public:
  explicit ManifestRow(std::map<std::string, std::string> fields) : fields_(std::move(fields)) {}
  // The text of a column; a column the manifest lacks is a broken fixture set
  // and throws.
  const std::string& text(const std::string& column) const;
  uint64_t number(const std::string& column) const;

 private:
  std::map<std::string, std::string> fields_;
};

// Every row of tests/fixtures/SET/manifest.tsv, in file order; throws when the
// manifest cannot be read or a row has a different number of columns.
std::vector<ManifestRow> load_manifest(const std::string& set);
