# The sources of the reference services image. The digest's hash and key derivation are also
# built for the host, for the unit tests and the digest benchmark. The processor's own SHA-256
# instructions come from the folder of the architecture built for (services/cpu_sha256.h).
if(NOT DEFINED SERVICES_CPU_FOLDER)
  set(SERVICES_CPU_FOLDER x64)
endif()
set(SERVICES_DIGEST_SOURCES
  ${SOURCE_ROOT}/services/sha256.cpp
  ${SOURCE_ROOT}/services/${SERVICES_CPU_FOLDER}/cpu_sha256.cpp
  ${SOURCE_ROOT}/services/pbkdf2.cpp
)
set(SERVICES_SOURCES
  ${SOURCE_ROOT}/services/services_entry.cpp
  ${SOURCE_ROOT}/services/digest_service.cpp
  ${SOURCE_ROOT}/services/machine_salt.cpp
  ${SOURCE_ROOT}/services/prompt_service.cpp
  ${SOURCE_ROOT}/services/layout_services.cpp
  ${SERVICES_DIGEST_SOURCES}
  ${SOURCE_ROOT}/platform/image_tables.cpp
  ${SOURCE_ROOT}/platform/text_line.cpp
  ${SOURCE_ROOT}/platform/memory.cpp
)
