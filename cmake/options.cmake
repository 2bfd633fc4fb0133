# The build settings, declared once for both configurations: the top level (host tests) and
# uefi/ (the firmware images), which the top level configures with the same values.

# The reference digest service's iteration count is measured on each machine when its salt is
# made: the count its PBKDF2-HMAC-SHA256 derives in the target time, never below the floor nor
# above the ceiling, stored with the salt. A salt of the first form (16 bytes, no count) keeps
# the fixed count it was made with. Changing the legacy count changes those machines' verifiers.
set(PASSWORD_DIGEST_TARGET_MS 250 CACHE STRING
    "Time one digest takes on the machine that made the salt (milliseconds)")
set(PASSWORD_DIGEST_MIN_ITERATIONS 10000 CACHE STRING "Floor of the measured PBKDF2 iteration count")
set(PASSWORD_DIGEST_MAX_ITERATIONS 4000000 CACHE STRING
    "Ceiling of the measured PBKDF2 iteration count")
set(PASSWORD_DIGEST_LEGACY_ITERATIONS 30000 CACHE STRING
    "PBKDF2 iterations of a salt stored without a count (the first form of the variable)")
set(PASSWORD_DIGEST_DEFINITIONS
    PASSWORD_DIGEST_TARGET_MS=${PASSWORD_DIGEST_TARGET_MS}
    PASSWORD_DIGEST_MIN_ITERATIONS=${PASSWORD_DIGEST_MIN_ITERATIONS}
    PASSWORD_DIGEST_MAX_ITERATIONS=${PASSWORD_DIGEST_MAX_ITERATIONS}
    PASSWORD_DIGEST_LEGACY_ITERATIONS=${PASSWORD_DIGEST_LEGACY_ITERATIONS})

# Signing: with a key and certificate named, the build also leaves signed copies of the
# three images in <build>/uefi/signed (tools/sign-images). The key's passphrase, if any, comes
# from the environment variable or the file named here, never from the cache itself.
set(IMAGE_SIGNING_KEY "" CACHE FILEPATH "PEM private key that signs the images (empty: no signing)")
set(IMAGE_SIGNING_CERT "" CACHE FILEPATH "PEM certificate of the signing key")
set(IMAGE_SIGNING_PASSPHRASE_ENV "" CACHE STRING "Environment variable holding the key's passphrase")
set(IMAGE_SIGNING_PASSPHRASE_FILE "" CACHE FILEPATH "File holding the key's passphrase")

# The cards whose option ROM the power-on lock lets run before the password without Secure
# Boot's verification: PCI vendor:device IDs in hex, separated by commas ("1234:1111" for a
# display whose ROM must give the login its screen). Empty, every ROM that Secure Boot does
# not verify waits for the right password.
set(POWER_ON_LOCK_EARLY_ROM_DEVICES "" CACHE STRING
    "PCI vendor:device IDs (hex, comma-separated) whose option ROM runs before the password")
set(POWER_ON_LOCK_EARLY_ROM_IDS "")
string(REPLACE "," ";" EARLY_ROM_DEVICE_LIST "${POWER_ON_LOCK_EARLY_ROM_DEVICES}")
set(HEX4 "[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]")
foreach(DEVICE ${EARLY_ROM_DEVICE_LIST})
  string(STRIP "${DEVICE}" DEVICE)
  if(NOT DEVICE MATCHES "^(${HEX4}):(${HEX4})$" OR CMAKE_MATCH_1 MATCHES "^[Ff][Ff][Ff][Ff]$")
    message(FATAL_ERROR "POWER_ON_LOCK_EARLY_ROM_DEVICES: '${DEVICE}' is not vendor:device "
                        "in hex (four digits each, no vendor ffff)")
  endif()
  # As the card's configuration space reads at 0: the device ID above the vendor ID.
  string(APPEND POWER_ON_LOCK_EARLY_ROM_IDS "0x${CMAKE_MATCH_2}${CMAKE_MATCH_1},")
endforeach()
set(POWER_ON_LOCK_DEFINITIONS "POWER_ON_LOCK_EARLY_ROM_IDS=${POWER_ON_LOCK_EARLY_ROM_IDS}")

# What the top level hands on to the images' configuration.
set(IMAGE_BUILD_SETTINGS
    PASSWORD_DIGEST_TARGET_MS PASSWORD_DIGEST_MIN_ITERATIONS PASSWORD_DIGEST_MAX_ITERATIONS
    PASSWORD_DIGEST_LEGACY_ITERATIONS IMAGE_SIGNING_KEY IMAGE_SIGNING_CERT
    IMAGE_SIGNING_PASSPHRASE_ENV IMAGE_SIGNING_PASSPHRASE_FILE POWER_ON_LOCK_EARLY_ROM_DEVICES)
