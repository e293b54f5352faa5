// Compiles the libraries' shared precompiled header; holds nothing of its own.
