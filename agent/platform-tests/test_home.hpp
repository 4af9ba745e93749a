#pragma once
#include "temp_dir.hpp"

namespace kelvra_test {

// The private home of this test process (HOME; the XDG folders are named after their variables).
TempDir& test_home();

}  // namespace kelvra_test
