#pragma once
// Finding and loading the window's view module (page_view.hpp). It sits beside the program in a
// build folder, and in the package's library folder once installed; both are found from the
// program's own location, so an installed tree works under any prefix and wherever it is moved.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvra/agent/shell/page_view.hpp"
#include "kelvra/core/util/result.hpp"

namespace kelvra_agent::shell {

// The places the module is looked for, in this order: beside the program, then the library
// folder of an installed tree (`installed_dir`, relative to the program's folder, e.g.
// "../lib/kelvra-agent"). None when the program's path is unknown.
std::vector<std::filesystem::path> view_module_candidates(const std::filesystem::path& program,
                                                          std::string_view installed_dir);

struct ViewModuleSearch {
  std::optional<std::filesystem::path> found;  // the first candidate that exists
  std::vector<std::filesystem::path> tried;    // every candidate, for the log
};
ViewModuleSearch find_view_module(const std::filesystem::path& program, std::string_view installed_dir);

// The same with the installed folder of this build.
ViewModuleSearch find_view_module(const std::filesystem::path& program);

// Loads the module at `path` and gives its entry point, once its version is `version` (a module
// of another build of the agent may expect other hooks); else an error text naming the path.
// A loaded module stays loaded for the life of the program.
kelvra_core::util::Result<MakePageView, std::string> load_view_module(const std::filesystem::path& path,
                                                                      std::string_view version);

}  // namespace kelvra_agent::shell
