/* The provider's contract header as a C consumer meets it. Compiled as C11: the header's own
   layout checks hold here as they do in C++, and what the header states is handed over to
   contract_test.cpp, which compares it with the C++ view and calls the driver through it. */
#include "tests/unit/contract_in_c.h"

#include <stddef.h>

const UINTN ContractLayoutInC[CONTRACT_LAYOUT_ENTRIES] = {CONTRACT_LAYOUT(CONTRACT_LIST_ITEM)};

const EFI_GUID ContractGuidsInC[CONTRACT_GUIDS] = {
    PASSWORD_PROVIDER_PROTOCOL_GUID_VALUE,
    PASSWORD_PROVIDER_ID_GUID_VALUE,
    PASSWORD_CREDENTIAL_CLASS_GUID_VALUE,
    LOGIN_TYPE_VENDOR_GUID_VALUE,
};

const CHAR16 ContractVariableNameInC[] = LOGIN_TYPE_VARIABLE_NAME;

const UINT32 ContractNumbersInC[CONTRACT_NUMBERS] = {CONTRACT_NUMBER_LIST(CONTRACT_LIST_ITEM)};

UINT32 CallGetStatusFromC(PASSWORD_PROVIDER_PROTOCOL *Record, UINT32 *Status, UINT8 *Block) {
  return Record->GetStatus(Record, Status, Block);
}

UINT32 CallBeginFromC(PASSWORD_PROVIDER_PROTOCOL *Record, UINT32 Timeout, UINT8 *Block) {
  return Record->Begin(Record, Timeout, 0, 0, Block);
}

UINT32 CallReadPasswordFromC(PASSWORD_PROVIDER_PROTOCOL *Record, UINT32 *Mode, UINT8 *Digest,
                             UINT32 DigestSize) {
  return Record->ReadPassword(Record, 0, 0, 0, Mode, Digest, DigestSize);
}

UINT32 CallEndFromC(PASSWORD_PROVIDER_PROTOCOL *Record) { return Record->End(Record); }
