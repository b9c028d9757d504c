// The target that builds the shared precompiled headers (see
// precompiled_headers.cmake) needs one source file.
