#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>

namespace quenmar::test {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "quenmar-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quenmar::test
