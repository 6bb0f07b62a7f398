#include "window_module.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// The module's bytes, placed in the executable's read-only data at build time
// (window_module_blob.s); untouched, they take no memory.
extern "C" const unsigned char nimbolux_window_module_start[];
extern "C" const unsigned char nimbolux_window_module_end[];

namespace nimbolux::desktop {
namespace {

int window_load_failure(const std::string& why) {
  std::fprintf(stderr, "nimbolux: the desktop window could not be loaded: %s\n", why.c_str());
  return 1;
}

// The carried bytes are only needed once copied: their pages are given back.
void release_window_bytes(const unsigned char* begin, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(begin) + size) & ~(page - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace

int run_window_module() {
  const unsigned char* bytes = nimbolux_window_module_start;
  const auto size = static_cast<std::size_t>(nimbolux_window_module_end - nimbolux_window_module_start);
  // An in-memory file: the executable stays the one file an update replaces,
  // and the module always matches the program it came with.
  const int fd = ::memfd_create("nimbolux-window", MFD_CLOEXEC);
  if (fd < 0) return window_load_failure(std::string("no in-memory file: ") + std::strerror(errno));
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n < 0 ? std::strerror(errno) : "short write";
      ::close(fd);
      return window_load_failure("the module could not be written: " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  release_window_bytes(bytes, size);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the loader keeps its own mapping
  if (module == nullptr) return window_load_failure(::dlerror());
  const auto entry = reinterpret_cast<WindowEntry>(::dlsym(module, kWindowEntryName));
  if (entry == nullptr) return window_load_failure(std::string("no entry ") + kWindowEntryName);
  // Never unloaded: the window's libraries keep threads and handlers to the end.
  return entry();
}

}  // namespace nimbolux::desktop
