// Model numbers of the maker's models and their built-in model types, both
// taken from the model-name table (velmarmodels.h). Names are compared byte
// by byte, case-sensitive, without trimming.
#pragma once

enum
{
    VELMAR_MODEL_CLASS = 0, // family class in the high 16 bits of a model number
    VELMAR_PREFIX_ROW_FIRST = 13,
    VELMAR_PREFIX_ROW_LAST = 20,
    VELMAR_PREFIX_LENGTH = 7,
};

// (family class << 16) | per-model number; 0 for a name the table lacks.
unsigned VelmarModelNumber(const char* szModel);

// "HModel", "SModel" or "EModel": the model type of a name when no model
// catalogue is loaded. A null name counts as empty.
const char* VelmarBuiltInModelType(const char* szModel);
