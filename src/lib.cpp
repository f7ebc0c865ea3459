#include "lib.hpp"

namespace velnor {

int run(int, char**) { return 0; }

}  // namespace velnor
