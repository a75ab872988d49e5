// Whether the conversion may start threads of its own beside the caller's:
// reading a file ahead (byte_stream.cpp) and writing finished levels into the
// archive (one_pass.cpp). Without them both run on the caller's thread, in
// the same order, to the same bytes. The WebAssembly build (the web page)
// runs on one thread, as its worker is single-threaded.
#pragma once

#ifdef __EMSCRIPTEN__
constexpr bool kHelperThreads = false;
#else
constexpr bool kHelperThreads = true;
#endif
