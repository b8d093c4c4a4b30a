// A library that takes a system library's name and has none of its functions.
extern "C" __declspec(dllexport) int pelmora_impostor() { return 1; }
