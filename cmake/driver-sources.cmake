# The sources of the driver, shared by the firmware image and the host build for tests.
set(DRIVER_SOURCES
  ${SOURCE_ROOT}/platform/memory.cpp
  ${SOURCE_ROOT}/driver/driver_entry.cpp
  ${SOURCE_ROOT}/provider/provider_state.cpp
  ${SOURCE_ROOT}/provider/provider_record.cpp
  ${SOURCE_ROOT}/provider/key_wait.cpp
  ${SOURCE_ROOT}/provider/password_digest.cpp
  ${SOURCE_ROOT}/provider/password_entry.cpp
  ${SOURCE_ROOT}/provider/keyboard_layout.cpp
)
