# Embeds the public root certification authorities (Debian's ca-certificates bundle) into the
# program at build time, as the generated source root_certificates_data.cpp of kelvra_api.
set(KELVRA_ROOT_CERTIFICATES_FILE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of trusted root certification authorities, embedded at build time")
if(NOT EXISTS "${KELVRA_ROOT_CERTIFICATES_FILE}")
  message(FATAL_ERROR "root certificate bundle not found: ${KELVRA_ROOT_CERTIFICATES_FILE} (install ca-certificates)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KELVRA_ROOT_CERTIFICATES_FILE}")
# A demo build of the agent also trusts the root of the local stand-in service; normal builds
# leave this empty and trust the bundle alone.
set(KELVRA_EXTRA_ROOT_CERTIFICATE "" CACHE FILEPATH "One more PEM root to trust (demo builds only)")
file(READ "${KELVRA_ROOT_CERTIFICATES_FILE}" kelvra_roots_hex HEX)
if(KELVRA_EXTRA_ROOT_CERTIFICATE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KELVRA_EXTRA_ROOT_CERTIFICATE}")
  file(READ "${KELVRA_EXTRA_ROOT_CERTIFICATE}" kelvra_extra_root_hex HEX)
  # 0a: a line end between the bundle and the added root.
  string(APPEND kelvra_roots_hex "0a${kelvra_extra_root_hex}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," kelvra_roots_bytes "${kelvra_roots_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
       kelvra_roots_bytes "${kelvra_roots_bytes}")
set(kelvra_roots_source "${CMAKE_CURRENT_BINARY_DIR}/generated/api/root_certificates_data.cpp")
file(CONFIGURE OUTPUT "${kelvra_roots_source}" CONTENT [=[
// Generated at build time from @KELVRA_ROOT_CERTIFICATES_FILE@.
#include "kelvra/core/api/root_certificates.hpp"

namespace kelvra_core::api {
namespace {
const unsigned char kRoots[] = {
@kelvra_roots_bytes@
};
}  // namespace

std::string_view root_certificates_pem() { return std::string_view(reinterpret_cast<const char*>(kRoots), sizeof kRoots); }

}  // namespace kelvra_core::api
]=] @ONLY)
target_sources(kelvra_api PRIVATE "${kelvra_roots_source}")
