# Embeds the public root certification authorities (Debian's ca-certificates bundle) into the
# program at build time, as api::root_certificates_pem().
set(KELVRA_ROOT_CERTIFICATES_FILE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of trusted root certification authorities, embedded at build time")
if(NOT EXISTS "${KELVRA_ROOT_CERTIFICATES_FILE}")
  message(FATAL_ERROR "root certificate bundle not found: ${KELVRA_ROOT_CERTIFICATES_FILE} (install ca-certificates)")
endif()
# A demo build of the agent also trusts the root of the local stand-in service; normal builds
# leave this empty and trust the bundle alone.
set(KELVRA_EXTRA_ROOT_CERTIFICATE "" CACHE FILEPATH "One more PEM root to trust (demo builds only)")
kelvra_embed(kelvra_api NAMESPACE kelvra_core::api FUNCTION root_certificates_pem
  FILES ${KELVRA_ROOT_CERTIFICATES_FILE} ${KELVRA_EXTRA_ROOT_CERTIFICATE})
