// A shared library without the module entries; the runner must refuse to use it as a module.
extern "C" __attribute__((visibility("default"))) int some_function() { return 1; }
