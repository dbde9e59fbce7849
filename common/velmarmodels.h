// Built-in tables of the maker's model names and their customer names.
#pragma once

enum
{
    VELMAR_FIRMWARE_TAG_COUNT = 3,
    VELMAR_MODEL_COUNT = 111,
};

// Looked for, in this order, in a reply's firmware text: tag 0 selects
// customer table A, tag 1 table B, tag 2 neither.
extern const char* const g_szVelmarFirmwareTags[VELMAR_FIRMWARE_TAG_COUNT];
extern const char* const g_szVelmarModelNames[VELMAR_MODEL_COUNT];
extern const char* const g_szVelmarCustomerModelsA[VELMAR_MODEL_COUNT];
extern const char* const g_szVelmarCustomerModelsB[VELMAR_MODEL_COUNT];
