# Instrumented host builds. The firmware images are never instrumented: they are built in a
# configuration of their own (uefi/) and do not see these options.
#
#   -DPASSWORD_PROVIDER_SANITIZE=ON  every host target with AddressSanitizer and
#                                    UndefinedBehaviorSanitizer; the first report ends the
#                                    process (GCC or clang).
#   -DPASSWORD_PROVIDER_FUZZ=ON      the same, plus libFuzzer coverage on the driver, the
#                                    simulated firmware and the model, and the fuzzer
#                                    tests/fuzz/password_fuzzer (clang only).
option(PASSWORD_PROVIDER_SANITIZE "Build the host code with ASan and UBSan" OFF)
option(PASSWORD_PROVIDER_FUZZ "Build the libFuzzer target (clang++ only)" OFF)

if(PASSWORD_PROVIDER_SANITIZE OR PASSWORD_PROVIDER_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(PASSWORD_PROVIDER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PASSWORD_PROVIDER_FUZZ needs clang++ (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
