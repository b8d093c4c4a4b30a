// Saves two records in turn, forever, into the data folder given as the first argument, as
// the user whose data-protection key is the second (hex); the crash test kills it at random
// moments. Prints "saving" once the loop runs.
#include <iostream>

#include "desktop_overlay/settings/settings.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/win32_standin/win32_standin.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    pelmora::standin::Win32StandIn standin;
    standin.set_user_key("driver", pelmora::test::key_from_hex(argv[2]));
    standin.set_user("driver");
    const pelmora::SettingsStore store(argv[1], pelmora::test::POLICY);
    const pelmora::Settings records[] = {
        pelmora::Settings(pelmora::test::link(), pelmora::Layout(60, 10, 10)),
        pelmora::Settings(pelmora::test::link("units=metric"), pelmora::Layout(90, 80, 70)),
    };
    std::cout << "saving" << std::endl;
    for (unsigned i = 0;; ++i) store.save(records[i % 2]);
}
