/*
 * Entry point of the build tool; version_tool_main supplies the exit status.
 */
#include "desktop_overlay/version/version.h"

int main(int argc, char** argv) { return pelmora::version_tool_main(argc, argv); }
