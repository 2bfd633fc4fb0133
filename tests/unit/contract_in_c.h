/* What the C translation unit hands to the C++ tests: the contract as C compiled it, and calls
   of the record's operations made from C. */
#ifndef TESTS_UNIT_CONTRACT_IN_C_H_
#define TESTS_UNIT_CONTRACT_IN_C_H_

#include "provider/password_provider.h"

#define CONTRACT_LIST_ITEM(Value) Value,

#ifdef __cplusplus
extern "C" {
#endif

/* Each list below is expanded once by the C unit and once by the C++ test, so that each
   compiler works out the same expressions and the test compares the two answers. */

/* sizeof the record, the offset of each field in order, sizeof EFI_GUID and CHAR16. */
/* clang-format off */
#define CONTRACT_LAYOUT(Entry)                                         \
  Entry(sizeof(PASSWORD_PROVIDER_PROTOCOL))                            \
  Entry(offsetof(PASSWORD_PROVIDER_PROTOCOL, ProviderId))              \
  Entry(offsetof(PASSWORD_PROVIDER_PROTOCOL, CredentialClass))         \
  Entry(offsetof(PASSWORD_PROVIDER_PROTOCOL, ProviderCode))            \
  Entry(offsetof(PASSWORD_PROVIDER_PROTOCOL, Padding))                 \
  Entry(offsetof(PASSWORD_PROVIDER_PROTOCOL, Initialize))              \
  Entry(offsetof(PASSWORD_PROVIDER_PROTOCOL, GetStatus))               \
  Entry(offsetof(PASSWORD_PROVIDER_PROTOCOL, Begin))                   \
  Entry(offsetof(PASSWORD_PROVIDER_PROTOCOL, End))                     \
  Entry(offsetof(PASSWORD_PROVIDER_PROTOCOL, ReadPassword))            \
  Entry(offsetof(PASSWORD_PROVIDER_PROTOCOL, Reserved1))               \
  Entry(offsetof(PASSWORD_PROVIDER_PROTOCOL, Reserved2))               \
  Entry(offsetof(PASSWORD_PROVIDER_PROTOCOL, Reserved3))               \
  Entry(offsetof(PASSWORD_PROVIDER_PROTOCOL, Terminate))               \
  Entry(sizeof(EFI_GUID))                                              \
  Entry(sizeof(CHAR16))
/* clang-format on */
#define CONTRACT_LAYOUT_ENTRIES 16
extern const UINTN ContractLayoutInC[CONTRACT_LAYOUT_ENTRIES];

/* Protocol, provider id, credential class, login-type vendor. */
#define CONTRACT_GUIDS 4
extern const EFI_GUID ContractGuidsInC[CONTRACT_GUIDS];

extern const CHAR16 ContractVariableNameInC[];

/* Result codes, provider code and status value, sizes, entry modes, the variable's attributes
   and value. */
/* clang-format off */
#define CONTRACT_NUMBER_LIST(Entry)                                    \
  Entry(PROVIDER_SUCCESS)                                              \
  Entry(PROVIDER_ARMED)                                                \
  Entry(PROVIDER_EMPTY_INPUT)                                          \
  Entry(PROVIDER_UNSUPPORTED)                                          \
  Entry(PROVIDER_TIMEOUT)                                              \
  Entry(PROVIDER_NOT_READY)                                            \
  Entry(PROVIDER_CODE)                                                 \
  Entry(PROVIDER_STATUS_VALUE)                                         \
  Entry(PASSWORD_MAX_LENGTH)                                           \
  Entry(PROVIDER_RESULT_BLOCK_SIZE)                                    \
  Entry(PROVIDER_DIGEST_SIZE)                                          \
  Entry(ENTRY_MODE_1)                                                  \
  Entry(ENTRY_MODE_2)                                                  \
  Entry(LOGIN_TYPE_VARIABLE_ATTRIBUTES)                                \
  Entry(LOGIN_TYPE_PASSWORD)
/* clang-format on */
#define CONTRACT_NUMBERS 15
extern const UINT32 ContractNumbersInC[CONTRACT_NUMBERS];

UINT32 CallGetStatusFromC(PASSWORD_PROVIDER_PROTOCOL *Record, UINT32 *Status, UINT8 *Block);
UINT32 CallBeginFromC(PASSWORD_PROVIDER_PROTOCOL *Record, UINT32 Timeout, UINT8 *Block);
UINT32 CallReadPasswordFromC(PASSWORD_PROVIDER_PROTOCOL *Record, UINT32 *Mode, UINT8 *Digest,
                             UINT32 DigestSize);
UINT32 CallEndFromC(PASSWORD_PROVIDER_PROTOCOL *Record);

#ifdef __cplusplus
}
#endif

#endif /* TESTS_UNIT_CONTRACT_IN_C_H_ */
