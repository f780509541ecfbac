#pragma once
// Reading a whole file into memory. Any thread.
#include <optional>
#include <string>

namespace brixel {

// The file's bytes as they are, or nullopt when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace brixel
