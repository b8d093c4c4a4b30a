#include "desktop_overlay/self_test/self_test.h"

namespace pelmora {

// The self-test needs the settings dialog, which does not exist yet; until then the mode
// reports failure and writes no result.
int run(const std::filesystem::path&) { return 1; }

}  // namespace pelmora
