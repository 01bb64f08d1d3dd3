// Symbol visibility of the shared library: everything is built hidden; what is marked TESSARON_API is the
// public interface and is exported from libtessaron.so.
#pragma once

#define TESSARON_API __attribute__((visibility("default")))
