# The sources of the reference services image. The digest's hash and key derivation are also
# built for the host, for the unit tests and the digest benchmark.
set(SERVICES_DIGEST_SOURCES
  ${SOURCE_ROOT}/services/sha256.cpp
  ${SOURCE_ROOT}/services/pbkdf2.cpp
)
set(SERVICES_SOURCES
  ${SOURCE_ROOT}/services/services_entry.cpp
  ${SOURCE_ROOT}/services/digest_service.cpp
  ${SOURCE_ROOT}/services/machine_salt.cpp
  ${SOURCE_ROOT}/services/prompt_service.cpp
  ${SOURCE_ROOT}/services/layout_services.cpp
  ${SOURCE_ROOT}/services/${UEFI_ARCH}/cpu_entropy.cpp
  ${SERVICES_DIGEST_SOURCES}
  ${SOURCE_ROOT}/platform/${UEFI_ARCH}/debug_channel.cpp
  ${SOURCE_ROOT}/platform/image_tables.cpp
  ${SOURCE_ROOT}/platform/text_line.cpp
  ${SOURCE_ROOT}/platform/memory.cpp
)
