/*
 * Finds and loads the view module. Candidates come from the program's own path: its folder first,
 * then the installed library folder, lexically normalised, and the first one that is a regular
 * file wins. Loading binds every symbol at once and keeps them local. It checks the version symbol
 * before the entry point is looked up, and closes the module on each failure, so only a matching
 * module stays loaded.
 */
#include "kelvra/agent/shell/view_module.hpp"

#include <dlfcn.h>

#include <cstring>
#include <system_error>

namespace kelvra_agent::shell {

namespace fs = std::filesystem;
using kelvra_core::util::Err;

std::vector<fs::path> view_module_candidates(const fs::path& program, std::string_view installed_dir) {
  // A bare file name has no parent path, so no folder can be derived and the search tries nothing.
  if (program.empty() || !program.has_parent_path()) return {};
  const fs::path folder = program.parent_path();
  // Example: program /opt/k/bin/agent with "../lib/kelvra-agent" gives
  // /opt/k/bin/kelvra-agent-view.so, then /opt/k/lib/kelvra-agent/kelvra-agent-view.so once the
  // ".." is folded; only the second candidate is normalised.
  return {folder / kPageViewModuleName, (folder / installed_dir / kPageViewModuleName).lexically_normal()};
}

ViewModuleSearch find_view_module(const fs::path& program, std::string_view installed_dir) {
  ViewModuleSearch search;
  search.tried = view_module_candidates(program, installed_dir);
  for (const auto& candidate : search.tried) {
    std::error_code ec;
    // The error_code form does not throw, so a candidate that cannot be examined counts as absent
    // and the next one is tried.
    if (fs::is_regular_file(candidate, ec)) {
      search.found = candidate;
      break;
    }
  }
  return search;
}

ViewModuleSearch find_view_module(const fs::path& program) {
  return find_view_module(program, KELVRA_VIEW_MODULE_DIR_FROM_PROGRAM);
}

kelvra_core::util::Result<MakePageView, std::string> load_view_module(const fs::path& path,
                                                                      std::string_view version) {
  // RTLD_NOW makes an unresolved symbol fail here instead of later in the main loop; RTLD_LOCAL
  // keeps the module's symbols out of the resolution of later loads.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    return Err(why != nullptr ? std::string(why) : path.string() + ": cannot be loaded");
  }
  // Checked before anything of the module runs: a module of another build may read the hooks
  // with another layout.
  auto module_version = reinterpret_cast<PageViewVersion>(dlsym(module, kPageViewVersionSymbol));
  if (module_version == nullptr) {
    dlclose(module);
    return Err(path.string() + ": not a view module of this agent (no " + kPageViewVersionSymbol + ")");
  }
  const char* found = module_version();
  // A null version or any other text is refused: for example, "1.4.0" against a module reporting
  // "1.3.9" ends here with both versions named.
  if (found == nullptr || version != found) {
    std::string text = path.string() + ": made for version " + (found != nullptr ? found : "(none)") +
                       ", this agent is " + std::string(version);
    dlclose(module);
    return Err(std::move(text));
  }
  auto make = reinterpret_cast<MakePageView>(dlsym(module, kMakePageViewSymbol));
  if (make == nullptr) {
    dlclose(module);
    return Err(path.string() + ": has no " + kMakePageViewSymbol);
  }
  return make;
}

}  // namespace kelvra_agent::shell
