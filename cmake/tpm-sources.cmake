# The sources of the TPM 2.0 client below the login (tpm/): marshalling, commands, salted
# sessions, the TCG2 transport and measurement. The login's images link them, and the host
# tests build them against known values, OpenSSL and a host swtpm.
set(TPM_CLIENT_SOURCES
  ${SOURCE_ROOT}/tpm/tpm_wire.cpp
  ${SOURCE_ROOT}/tpm/tpm_commands.cpp
  ${SOURCE_ROOT}/tpm/tpm_crypto.cpp
  ${SOURCE_ROOT}/tpm/tpm_ecc.cpp
  ${SOURCE_ROOT}/tpm/tpm_session.cpp
  ${SOURCE_ROOT}/tpm/tcg2_transport.cpp
  ${SOURCE_ROOT}/tpm/tcg2_measure.cpp
)
