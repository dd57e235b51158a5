// What the fuzz targets share: the assertion that turns a broken property
// into a crash (so that libFuzzer keeps the input), and a scratch directory.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

#include "common/files.h"

namespace fuzz {

inline void check(bool holds, std::string_view what, std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%u: property failed: %.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

// A fresh directory for the files a target needs, removed with everything in
// it when the process ends normally.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "marl-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "a scratch directory can be made");
    path_ = std::filesystem::canonical(pattern);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a file below the directory, making its parents.
  std::filesystem::path write(const std::string& relative, std::string_view bytes) const {
    const std::filesystem::path target = path_ / relative;
    check(common::replace_file(target, bytes, "file", common::NewFileOptions{}).has_value(),
          "a scratch file can be written");
    return target;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace fuzz
