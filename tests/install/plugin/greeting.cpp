// A plug-in whose strings the host reads through the kernel's language handle.
extern "C" __attribute__((visibility("default"))) int Greeting_Version() { return 1; }
