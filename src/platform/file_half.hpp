#pragma once
// What each half of platform/file provides to the shared part.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenmar {

// The last component of `path`.
std::string name_of(const std::string& path);

// The plain files (no folders, links or junctions) in the folder of `path`
// whose names `wanted` takes, as full paths; none when the folder cannot be
// read.
std::vector<std::string> plain_files_beside(const std::string& path,
                                            const std::function<bool(std::string_view)>& wanted);

}  // namespace quenmar
