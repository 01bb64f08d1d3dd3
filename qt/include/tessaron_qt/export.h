// Symbol visibility of libtessaron_qt: the library is built hidden; the classes marked TESSARON_QT_API
// are its interface and are exported.
#pragma once

#define TESSARON_QT_API __attribute__((visibility("default")))
