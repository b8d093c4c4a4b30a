// How a Linux desktop seals the settings: with the user's key from the desktop's secret store.
#include "desktop_overlay/app/native.h"
#include "desktop_overlay/keyring/keyring.h"

namespace pelmora::native {

Protection protection() { return {keyring::seal, keyring::open}; }

}  // namespace pelmora::native
