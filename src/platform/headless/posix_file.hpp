// Reading a file already opened, for the native layer's readers (the program's own files and the
// service host's state files).
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "base/error.hpp"

namespace tarnlink::os {

// Reads `fd` to its end and closes it; `path` names it in errors. More than `limit` bytes fail.
Result<std::string> readOpenFile(int fd, const std::string& path,
                                 size_t limit = std::numeric_limits<size_t>::max());

}  // namespace tarnlink::os
