#pragma once

#include <dlfcn.h>

#include <optional>
#include <string>

// A library loaded at its first use, so that a process that never uses it
// maps none of it, nor the libraries it needs (an idle relay child keeps about
// 1 MiB less resident without libarchive and SQLite, 0.8 MiB without ICU). A file lists the
// functions it calls as FUNCTIONS(X) and declares their table with
// NIMBOLUX_LOADED_LIBRARY(Table, soname, FUNCTIONS), the soname a string
// expression: a pointer of each function's own type, all resolved or none.
#define NIMBOLUX_LOADED_POINTER(name) decltype(&::name) name = nullptr;
// The exported name after the header's renaming macros (ICU's version suffix).
#define NIMBOLUX_LOADED_NAME(name) #name
#define NIMBOLUX_LOADED_RESOLVE(name)                                                              \
  table.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, NIMBOLUX_LOADED_NAME(name))); \
  complete = complete && table.name != nullptr;
#define NIMBOLUX_LOADED_LIBRARY(Table, library_soname, FUNCTIONS) \
  struct Table {                                                  \
    static std::string soname() { return library_soname; }       \
    FUNCTIONS(NIMBOLUX_LOADED_POINTER)                            \
    static bool resolve(void* handle, Table& table) {             \
      bool complete = true;                                       \
      FUNCTIONS(NIMBOLUX_LOADED_RESOLVE)                          \
      return complete;                                            \
    }                                                             \
  };

namespace nimbolux::workspace {

// The table, its library loaded by the first call: nullptr when the library
// cannot be loaded or lacks a function. Never unloaded.
template <class Table>
const Table* loaded_library() {
  static const std::optional<Table> loaded = []() -> std::optional<Table> {
    void* handle = ::dlopen(Table::soname().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::nullopt;
    Table table;
    if (!Table::resolve(handle, table)) {
      ::dlclose(handle);
      return std::nullopt;
    }
    return table;
  }();
  return loaded ? &*loaded : nullptr;
}

}  // namespace nimbolux::workspace
