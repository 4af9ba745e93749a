// Stand-ins for the view module in the loader's tests: one of this version, one of another
// version, one without a version (a module made before modules carried one).
#include "kelvra/agent/shell/page_view.hpp"

extern "C" __attribute__((visibility("default"))) kelvra_agent::shell::PageView* kelvra_make_page_view(
    GtkWidget*, bool, kelvra_agent::shell::PageHooks) {
  return nullptr;
}

#ifdef KELVRA_STAND_IN_VERSION
extern "C" __attribute__((visibility("default"))) const char* kelvra_page_view_version() {
  return KELVRA_STAND_IN_VERSION;
}
#endif
