#include "base/error.hpp"

namespace tarnlink {

const Error ErrNotExist("file does not exist");

}  // namespace tarnlink
