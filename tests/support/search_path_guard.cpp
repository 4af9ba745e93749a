// What a memory checker's guard page does, for one call: the icon theme's search path is handed
// out with its closing null as the last word before a page that cannot be read, so a caller that
// reads past the end of that array faults at once, every time, where it would otherwise read a
// neighbour's memory and fault only when that happens to be unmapped. Preloaded (LD_PRELOAD) into
// the desktop agent by the desktop tests; never linked into the product. Built without the
// sanitizers: it is preloaded ahead of their runtime, and inherited by the programs the agent runs.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace {

struct GuardedArray {
  void* mapping = nullptr;
  std::size_t length = 0;
  char** strings = nullptr;
};

std::mutex guarded_mutex;
std::array<GuardedArray, 64> guarded;

template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void glib_free(void* memory) {
  static const auto real = next_definition<void (*)(void*)>("g_free");
  real(memory);
}

// A copy of the null-terminated `strings` (n of them) ending right before an unreadable page;
// nullptr when no more can be kept.
char** guarded_copy(char** strings, int n) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t bytes = (static_cast<std::size_t>(n) + 1) * sizeof(char*);
  const std::size_t data_pages = (bytes + page - 1) / page;
  const std::size_t length = (data_pages + 1) * page;
  std::lock_guard lock(guarded_mutex);
  for (auto& slot : guarded) {
    if (slot.strings != nullptr) continue;
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    char* guard_page = static_cast<char*>(mapping) + data_pages * page;
    if (mprotect(guard_page, page, PROT_NONE) != 0) {
      munmap(mapping, length);
      return nullptr;
    }
    auto** copy = reinterpret_cast<char**>(guard_page - bytes);
    std::memcpy(copy, strings, bytes);
    slot = GuardedArray{mapping, length, copy};
    return copy;
  }
  return nullptr;
}

}  // namespace

extern "C" {

struct _GtkIconTheme;

void gtk_icon_theme_get_search_path(_GtkIconTheme* theme, char*** path, int* n_elements) {
  static const auto real =
      next_definition<void (*)(_GtkIconTheme*, char***, int*)>("gtk_icon_theme_get_search_path");
  char** strings = nullptr;
  int n = 0;
  real(theme, path != nullptr ? &strings : nullptr, &n);
  if (n_elements != nullptr) *n_elements = n;
  if (path == nullptr) return;
  char** copy = guarded_copy(strings, n);
  if (copy == nullptr) {
    *path = strings;
    return;
  }
  glib_free(strings);  // the array only: its strings now belong to the copy
  *path = copy;
}

// The copies are freed here, as their callers free the array they were given.
void g_strfreev(char** strings) {
  static const auto real = next_definition<void (*)(char**)>("g_strfreev");
  {
    std::lock_guard lock(guarded_mutex);
    for (auto& slot : guarded) {
      if (strings == nullptr || slot.strings != strings) continue;
      for (char** s = strings; *s != nullptr; ++s) glib_free(*s);
      munmap(slot.mapping, slot.length);
      slot = GuardedArray{};
      return;
    }
  }
  real(strings);
}

}  // extern "C"
