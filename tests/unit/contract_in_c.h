/* What the C translation unit hands to the C++ tests: the contract as C compiled it, and calls
   of the record's operations made from C. */
#ifndef TESTS_UNIT_CONTRACT_IN_C_H_
#define TESTS_UNIT_CONTRACT_IN_C_H_

#include "provider/password_provider.h"

#ifdef __cplusplus
extern "C" {
#endif

/* sizeof the record, the offset of each field in order, sizeof EFI_GUID and CHAR16. */
#define CONTRACT_LAYOUT_ENTRIES 16
extern const UINTN ContractLayoutInC[CONTRACT_LAYOUT_ENTRIES];

/* Protocol, provider id, credential class, login-type vendor. */
#define CONTRACT_GUIDS 4
extern const EFI_GUID ContractGuidsInC[CONTRACT_GUIDS];

extern const CHAR16 ContractVariableNameInC[];

/* Result codes, provider code and status value, sizes, entry modes, the variable's attributes
   and value, in the order of contract_in_c.c. */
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
