// This program compiles several kernel libraries, and the OpenCL runtime loads one shared module
// per compiled program; past a few dozen such modules the leak checker's stop-the-world tracer
// crashes while walking the main thread's grown dynamic thread-local storage. Thread-local
// storage holds no roots of ours, so the leak check here leaves it unscanned.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
